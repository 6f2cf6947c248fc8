/*
 * Answers address queries from a predefined table first and then from hosts files in their
 * configured order. Table keys and looked-up names both pass through the same canonical form, so
 * case and a missing final dot don't matter. Each file object refreshes its own parsed table
 * during a lookup, under its own mutex, and a failed refresh leaves the earlier table in use.
 */
#include "engine/dns/transport/hosts/hosts.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/dns/response.h"

namespace corvane::dns::hosts {

// "Game.Example" becomes "game.example."; an empty name becomes ".".
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

std::string ExpandEnv(std::string_view text) {
  std::string out;
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = 0; i < text.size();) {
    // A dollar sign at the very end has no name after it and stays as text.
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    std::string name;
    size_t next;
    if (text[i + 1] == '{') {
      size_t end = text.find('}', i + 2);
      // Without a closing brace the rest of the text is copied unchanged and the scan ends.
      if (end == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      name = text.substr(i + 2, end - i - 2);
      next = end + 1;
    } else {
      size_t end = i + 1;
      while (end < text.size() && is_name(text[end])) ++end;
      // No name character follows, so the dollar sign is literal and the scan goes on after it.
      if (end == i + 1) {
        out.push_back(text[i++]);
        continue;
      }
      name = text.substr(i + 1, end - i - 1);
      next = end;
    }
    if (const char* v = std::getenv(name.c_str())) out.append(v);
    i = next;
  }
  return out;
}

std::vector<IPAddr> File::Lookup(std::string_view name) {
  // The lock covers the refresh and the copy of the result, since Update replaces the map.
  std::lock_guard lock(mu_);
  Update();
  auto it = by_name_.find(CanonicalName(name));
  if (it == by_name_.end()) return {};
  return it->second;
}

void File::Update() {
  auto now = std::chrono::steady_clock::now();
  // An empty table is never treated as fresh, so a file that appears later is found at the next
  // lookup.
  if (now < expire_ && !by_name_.empty()) return;
  std::error_code ec;
  auto mod_time = std::filesystem::last_write_time(path_, ec);
  // Returning without moving expire_ keeps the old table and lets the next lookup try again.
  if (ec) return;
  auto size = std::filesystem::file_size(path_, ec);
  if (ec) return;
  if (mod_time == mod_time_ && size == size_) {
    expire_ = now + std::chrono::seconds(5);
    return;
  }
  std::ifstream in(path_);
  if (!in) return;
  std::map<std::string, std::vector<IPAddr>, std::less<>> by_name;
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addr_text;
    if (!(fields >> addr_text)) continue;
    auto addr = IPAddr::Parse(addr_text);
    // A line whose first field is no address is dropped whole.
    if (!addr) continue;
    std::string name;
    while (fields >> name) by_name[CanonicalName(name)].push_back(*addr);
  }
  if (in.bad()) return;  // keep what was read last time
  // The new map is swapped in after a complete read, along with the size and time taken before it.
  by_name_ = std::move(by_name);
  expire_ = now + std::chrono::seconds(5);
  mod_time_ = mod_time;
  size_ = size;
}

Message Transport::Answer(const Message& query) {
  if (!query.question.empty()) {
    const Question& q = query.question[0];
    if (q.type == kTypeA || q.type == kTypeAAAA) {
      std::string name = CanonicalName(q.name);
      // A predefined name wins even with an empty list, so files can't add to it.
      if (auto it = predefined_.find(name); it != predefined_.end()) {
        return FixedResponse(query.id, q, it->second, kDefaultTTL);
      }
      for (const auto& file : files_) {
        auto addresses = file->Lookup(name);
        // The first file that lists the name decides; later files are not merged in. The test is
        // on addresses of either family, so a name with only IPv4 still ends the search for AAAA.
        if (!addresses.empty()) return FixedResponse(query.id, q, addresses, kDefaultTTL);
      }
    }
  }
  Message m;
  m.id = query.id;
  m.response = true;
  m.rcode = kRcodeNameError;
  m.question = query.question;
  return m;
}

boost::asio::awaitable<Result<std::shared_ptr<Message>>> Transport::Exchange(
    ContextPtr, std::shared_ptr<Message> message) {
  co_return std::make_shared<Message>(Answer(*message));
}

Result<adapter::DNSTransportPtr> NewTransport(const ContextPtr&, std::shared_ptr<log::ContextLogger>,
                                              const std::string& tag,
                                              const option::HostsDNSServerOptions& options) {
  std::vector<std::shared_ptr<File>> files;
  for (const auto& path : options.path) files.push_back(std::make_shared<File>(ExpandEnv(path)));
  // The default file is used only when no path is configured.
  if (options.path.empty()) files.push_back(std::make_shared<File>(kDefaultPath));
  std::map<std::string, std::vector<IPAddr>, std::less<>> predefined;
  for (const auto& [name, addresses] : options.predefined) predefined[CanonicalName(name)] = addresses;
  return adapter::DNSTransportPtr(std::make_shared<Transport>(tag, std::move(files), std::move(predefined)));
}

}  // namespace corvane::dns::hosts
