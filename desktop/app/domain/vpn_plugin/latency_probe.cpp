/*
 * Works through the relays one after another in callback steps and times UDP echoes through a
 * SOCKS5 proxy for each. ProbeRun goes from Begin to Next, Validate, StartRun, Measure, Stop and
 * Advance, then back to Next; index says which slot of samples the current step writes. EchoRun
 * does the timing: its TCP replies are read in exact pieces, then datagrams go out on a UDP
 * socket, with one timer bounding the waits. Both objects live through shared pointers captured in
 * their own callbacks, so they must be created with make_shared before their first step.
 */
#include "desktop/app/domain/vpn_plugin/latency_probe.h"

#include <openssl/rand.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string_view>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "desktop/app/data/services/tarvo_secure_config.h"

namespace tarvo::app {

using Status = WindowsPacketRaceProbeStatus;
using Sample = WindowsPacketRaceLatencySample;

namespace {

// Limit in milliseconds for one SOCKS read and for one echo wait. Three unanswered attempts
// therefore take about 4200 ms.
constexpr int kReadMs = 1400;

// The text becomes part of a sample's code, so just 1 to 64 capitals, digits or underscores pass.
// Free text such as "helper missing" is refused and the caller keeps its general code.
bool SafeHelperError(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// ASCII letters only, whatever the locale: 'A' (65) plus 32 is 'a' (97). Other bytes stay as they
// are.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

Sample Failed(std::optional<std::string> code) { return Sample{Status::failed, {}, {}, std::move(code)}; }

// One echo measurement: a SOCKS5 handshake, a UDP association and three
// attempts, every read bounded; everything is closed on every way out.
class EchoRun : public std::enable_shared_from_this<EchoRun> {
 public:
  EchoRun(int port, Done<std::optional<int>> done) : port_(port), done_(std::move(done)) {}

  // The signals are connected before connectToHost so that no early one is missed. Each handler
  // holds self while the sockets belong to self; this cycle keeps the run alive until End
  // disconnects them.
  void Start() {
    auto self = shared_from_this();
    // TCP may split or join replies, so bytes are collected here and cut to length in Feed.
    QObject::connect(&tcp_, &QTcpSocket::readyRead, &tcp_, [self] {
      self->buffer_.append(self->tcp_.readAll());
      self->Feed();
    });
    // One broken connection can raise both this signal and errorOccurred; finished_ turns the
    // second call into a no-op.
    QObject::connect(&tcp_, &QTcpSocket::disconnected, &tcp_, [self] { self->ControlEnded(); });
    QObject::connect(&tcp_, &QTcpSocket::errorOccurred, &tcp_,
                     [self](QAbstractSocket::SocketError) { self->ControlEnded(); });
    QObject::connect(&tcp_, &QTcpSocket::connected, &tcp_, [self] {
      // Ends the 5000 ms connection limit; ReadExactly sets a new limit for each reply.
      self->timer_.stop();
      // SOCKS5 greeting: version 5, one method offered, 0 for no authentication. The lengths are
      // explicit because a plain C string would end at the first zero byte.
      self->tcp_.write(QByteArray("\x05\x01\x00", 3));
      self->ReadExactly(2, [self](QByteArray b) {
        if (b != QByteArray("\x05\x00", 2)) return self->Fail();
        self->tcp_.write(QByteArray("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        // Version, success, reserved byte and address type 1 (IPv4). Type 1 is what makes the rest
        // exactly six bytes: four of address and two of port.
        self->ReadExactly(4, [self](QByteArray r) {
          if (r != QByteArray("\x05\x00\x00\x01", 4)) return self->Fail();
          self->ReadExactly(6, [self](QByteArray a) { self->Associated(a); });
        });
      });
    });
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &tcp_, [self] { self->OnTimeout(); });
    timer_.start(5000);
    tcp_.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port_));
  }

 private:
  // One read may be pending at a time, as a second call would replace want_ and then_. Feed runs
  // at once because the bytes may already be in buffer_, in which case no further readyRead need
  // come.
  void ReadExactly(int n, std::function<void(QByteArray)> then) {
    want_ = n;
    then_ = std::move(then);
    timer_.start(kReadMs);
    Feed();
  }

  void Feed() {
    if (finished_ || !then_ || buffer_.size() < want_) return;
    timer_.stop();
    QByteArray got = buffer_.left(want_);
    buffer_.remove(0, want_);
    // The continuation usually calls ReadExactly again, which sets then_. It is moved out and
    // cleared first, since clearing it after the call would wipe the new read.
    auto then = std::move(then_);
    then_ = nullptr;
    then(got);
  }

  // Address and port arrive in network byte order: port bytes 0x1F 0x90 give 8080. The casts to
  // quint8 keep bytes above 0x7F from being sign-extended where char is signed.
  void Associated(const QByteArray& a) {
    quint32 ip = (static_cast<quint8>(a[0]) << 24) | (static_cast<quint8>(a[1]) << 16) |
                 (static_cast<quint8>(a[2]) << 8) | static_cast<quint8>(a[3]);
    relay_port_ = static_cast<quint16>((static_cast<quint8>(a[4]) << 8) | static_cast<quint8>(a[5]));
    relay_ = ip == 0 ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(ip);
    if (!relay_.isLoopback() || relay_port_ == 0) return Fail();
    if (!udp_.bind(QHostAddress(QHostAddress::LocalHost), 0)) return Fail();
    // From here on a closed control connection finishes with the echoes gathered so far instead of
    // failing.
    associated_ = true;
    auto self = shared_from_this();
    QObject::connect(&udp_, &QUdpSocket::readyRead, &udp_, [self] { self->Drain(); });
    Attempt(0);
  }

  // Runs attempts 0 to 2, one at a time; the next begins after an echo, a timeout or a short send.
  void Attempt(int n) {
    if (n >= 3 || control_ended_) return Finish();
    attempt_ = n;
    // A fresh nonce per attempt keeps a late echo of attempt 0 from being counted as the answer to
    // attempt 1.
    nonce_ = QByteArray::fromStdString(_makeNonce(n));
    QByteArray datagram(reinterpret_cast<const char*>(kEchoEnvelope), sizeof kEchoEnvelope);
    datagram.append(nonce_);
    clock_.start();
    waiting_ = true;
    qint64 sent = udp_.writeDatagram(datagram, relay_, relay_port_);
    if (sent < datagram.size()) {
      waiting_ = false;
      return Attempt(n + 1);  // a short send loses the attempt
    }
    timer_.start(kReadMs);
  }

  // Reads every waiting datagram; the first expected echo ends the wait.
  void Drain() {
    while (udp_.hasPendingDatagrams()) {
      QNetworkDatagram d = udp_.receiveDatagram();
      if (!waiting_ || finished_) continue;
      QByteArray p = d.data();
      // The echo must come from the relay's address and port and repeat envelope and nonce
      // exactly: 10 + 33 = 43 bytes. The tolerant comparison also matches an IPv4 address reported
      // in its IPv6-mapped form.
      bool expected = d.senderAddress().isEqual(relay_, QHostAddress::TolerantConversion) &&
                      d.senderPort() == relay_port_ && p.size() == nonce_.size() + 10 &&
                      p.left(10) == QByteArray(reinterpret_cast<const char*>(kEchoEnvelope), 10) &&
                      p.mid(10) == nonce_;
      if (!expected) continue;
      waiting_ = false;
      timer_.stop();
      double ms = static_cast<double>(clock_.nsecsElapsed()) / 1000.0 / 1000.0;
      // Rounded to whole milliseconds with a floor of 1: 12.6 becomes 13, and 0.3 becomes 1
      // instead of 0.
      latencies_.push_back(std::max(1, static_cast<int>(std::round(ms))));
      Attempt(attempt_ + 1);
      return;
    }
  }

  // Before the association a closed or failed control connection is a failed
  // measurement. After it, the association ends with the connection, so no
  // further echo can come: an echo already received (also one still waiting
  // in the socket) counts, and the lower median of those stands.
  void ControlEnded() {
    if (finished_) return;
    if (!associated_) return Fail();
    // Set before Drain, so that the Attempt which Drain calls after a last echo finishes the run
    // instead of sending another datagram.
    control_ended_ = true;
    Drain();
    if (!finished_) Finish();
  }

  void OnTimeout() {
    // The same timer bounds the connection, the SOCKS reads and the echoes. waiting_ marks an echo
    // wait, where a timeout costs one attempt and not the measurement.
    if (waiting_) {
      waiting_ = false;
      return Attempt(attempt_ + 1);
    }
    Fail();  // the connection or a SOCKS read took too long
  }

  void Finish() {
    std::optional<int> result;
    if (!latencies_.empty()) {
      std::sort(latencies_.begin(), latencies_.end());
      // Echoes of 400, 12 and 150 ms sort to 12, 150, 400, and index (3 - 1) / 2 = 1 gives 150.
      // With 400 and 12 the index is 0, which gives 12.
      result = latencies_[(latencies_.size() - 1) / 2];
    }
    End(result);
  }
  void Fail() { End(std::nullopt); }

  void End(std::optional<int> result) {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    auto self = shared_from_this();  // alive until the closing below is done
    // The connections and a read still awaited hold this run; dropping them
    // all ends it once the answer has gone. A read left waiting (a SOCKS
    // answer that timed out or a connection closed mid-handshake) would keep
    // the run, its sockets and their thread's Qt state alive for good.
    then_ = nullptr;
    // Disconnected before the sockets are closed, because abort can emit signals that would lead
    // back into ControlEnded.
    QObject::disconnect(&timer_, nullptr, nullptr, nullptr);
    QObject::disconnect(&udp_, nullptr, nullptr, nullptr);
    QObject::disconnect(&tcp_, nullptr, nullptr, nullptr);
    udp_.close();
    tcp_.abort();
    // The posted answer also carries self, so the sockets outlast the signal handler that may have
    // led here.
    auto done = std::move(done_);
    // Answer from the loop, never from inside a socket's own signal.
    QTimer::singleShot(0, [done, result, self] { done(result); });
  }

  int port_;
  Done<std::optional<int>> done_;
  QTcpSocket tcp_;
  QUdpSocket udp_;
  QTimer timer_;
  QByteArray buffer_;
  int want_ = 0;
  std::function<void(QByteArray)> then_;
  QHostAddress relay_;
  quint16 relay_port_ = 0;
  QByteArray nonce_;
  int attempt_ = 0;
  // True while an echo is awaited; Drain discards datagrams that arrive at other times.
  bool waiting_ = false;
  bool finished_ = false;
  bool associated_ = false;
  bool control_ended_ = false;
  QElapsedTimer clock_;
  std::vector<int> latencies_;
};

// The whole probe's state, kept alive by its own continuations.
struct ProbeRun : std::enable_shared_from_this<ProbeRun> {
  // Borrowed, not owned: the plugin must outlive the whole probe, not just the call to measureAll.
  const VpnServicePlugin* plugin;
  WindowsPacketRaceLatencyProbe::Fetcher fetch;
  WindowsPacketRaceLatencyProbe::Starter start;
  Done<WindowsPacketRaceLatencyResult> done;
  // An empty slot means the exit was not reached; Finish fills it in.
  std::vector<std::optional<Sample>> samples = std::vector<std::optional<Sample>>(6);
  // Set when a start is refused, and then reported for the exits not tried as well.
  std::optional<std::string> start_failure_code;
  bool aborted = false;
  size_t index = 0;

  // isProxyRunning within 5 s: a late answer counts as running, a failure as
  // failure_means.
  void RunningWithin5s(bool failure_means, Done<bool> then) {
    WithTimeout<Result<bool>>(
        5000, [p = plugin](Done<Result<bool>> d) { p->isProxyRunning(std::move(d)); },
        [failure_means, then](Result<bool> r) { then(r.ok() ? *r : failure_means); },
        [] { return Result<bool>(true); });
  }

  void Begin() {
    auto self = shared_from_this();
    // An error counts as running here, so the probe goes ahead only on a clear "not running" and
    // does not disturb a connection it could not ask about.
    RunningWithin5s(true, [self](bool running) {
      if (running) {
        WindowsPacketRaceLatencyResult r;
        for (WindowsRelay relay : kAllRelays) r.samples.emplace_back(relay, Failed(std::nullopt));
        r.message = "Остановите Tarvo перед проверкой, чтобы не прерывать активное подключение.";
        return self->done(std::move(r));
      }
      self->Next();
    });
  }

  void Next() {
    if (aborted || index >= 6) return Finish();
    auto self = shared_from_this();
    WindowsRelay relay = kAllRelays[index];
    WithTimeout<Result<std::string>>(
        25000, [self, relay](Done<Result<std::string>> d) { self->fetch(relay, std::move(d)); },
        [self, relay](Result<std::string> profile) {
          if (!profile.ok()) {
            if (auto* e = profile.error().As<TarvoConfigException>()) {
              // The profile download reports the service's code as "server_" and
              // the code; the bare form is taken too.
              std::string_view code = e->code;
              // "server_windows_kvzr_race_unavailable" is compared as
              // "windows_kvzr_race_unavailable"; the sample keeps the code as it was received.
              if (code.rfind("server_", 0) == 0) code.remove_prefix(7);
              bool unavailable = code == "windows_kvzr_region_unavailable" ||
                                 code == "windows_kvzr_route_not_validated" || code == "windows_kvzr_race_unavailable";
              return self->Record(Sample{
                  unavailable ? Status::profileUnavailable : Status::failed, {}, e->statusCode, e->code});
            }
            return self->Record(Failed("probe_profile_fetch_failed"));
          }
          self->Validate(relay, *profile);
        },
        [] { return Result<std::string>(Error::New("profile fetch: no answer in time")); });
  }

  // For exits that end before a proxy was started, so there is nothing to stop before moving on.
  void Record(Sample s) {
    samples[index] = std::move(s);
    ++index;
    Next();
  }

  void Validate(WindowsRelay relay, const std::string& text) {
    // Every format failure is recorded alike; the reason names the check.
    auto format = [this](const char* /*reason*/) {
      Record(Sample{Status::profileUnavailable, {}, {}, "profile_format_invalid"});
    };
    auto prepared = prepare(text, WindowsConnectionMode::proxy, relay);
    if (!prepared.ok()) {
      if (prepared.error().As<FormatError>()) return format("");
      return Record(Failed("probe_profile_validation_failed"));
    }
    if (!prepared->hasKvzrRecipe || prepared->kvzrVersion != 3 || !prepared->probeOnly ||
        prepared->racePathCount != Info(relay).racePathsV3)
      return format("Regional Packet Race profile mismatch");
    auto config = corvane::ParseJSON(prepared->config);
    if (!config.ok() || !config->is_object()) return format("Invalid temporary proxy profile");
    auto route = config->find("route");
    if (route == config->end() || !route->is_object() || !route->contains("rules") ||
        !(*route)["rules"].is_array())
      return format("Invalid temporary proxy profile");
    auto inbounds = config->find("inbounds");
    if (inbounds == config->end() || !inbounds->is_array() || inbounds->size() != 1 ||
        !(*inbounds)[0].is_object())
      return format("Invalid temporary proxy listener");
    JsonValue inbound = (*inbounds)[0];
    // A missing set_system_proxy reads as null, which differs from false, so the profile must
    // switch it off explicitly.
    if (inbound.value("type", JsonValue()) != "mixed" ||
        inbound.value("set_system_proxy", JsonValue()) != false)
      return format("Temporary listener is not loopback-only");

    // A free port: the system's choice for a listener that is closed at once.
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
      return Record(Failed("probe_profile_validation_failed"));
    // Read before close, since a server that no longer listens reports port 0.
    int port = probe.serverPort();
    probe.close();
    // The profile's own listen address and port are overwritten, so the proxy listens where
    // Measure will connect.
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = port;
    (*config)["inbounds"] = JsonValue::array({inbound});
    StartRun(config->dump(), port);
  }

  void StartRun(const std::string& config, int port) {
    auto self = shared_from_this();
    WithTimeout<Result<bool>>(
        30000, [self, config](Done<Result<bool>> d) { self->start(config, std::move(d)); },
        [self, port](Result<bool> started) {
          if (!started.ok()) {
            // The start failed or took too long: the run may exist all the same.
            return self->RunningWithin5s(false, [self](bool running) {
              // Stored before Stop, which may still replace it if the run cannot be stopped.
              self->samples[self->index] = Failed("probe_proxy_start_failed");
              if (!running) return self->Advance();
              self->Stop([self] { self->Advance(); });
            });
          }
          if (*started) return self->Measure(port);
          // An answer of false is not yet a refusal: if the proxy turns out to be running, it is
          // measured all the same.
          self->plugin->isProxyRunning([self, port](Result<bool> running) {
            if (running.ok() && *running) return self->Measure(port);
            self->StartRefused();
          });
        },
        [] { return Result<bool>(Error::New("proxy start: no answer in time")); });
  }

  void StartRefused() {
    auto self = shared_from_this();
    plugin->getWindowsProxyError([self](Result<std::optional<std::string>> error) {
      std::string code = "proxy_start_failed";
      if (error.ok() && *error) {
        std::string trimmed(TrimSpace(**error));
        // " HELPER_NOT_FOUND " is trimmed and becomes "proxy_start_helper_not_found"; an
        // unsuitable or missing text leaves "proxy_start_failed".
        if (SafeHelperError(trimmed)) code = "proxy_start_" + Lower(trimmed);
      }
      self->start_failure_code = code;
      self->samples[self->index] = Failed(code);
      // The sample is complete, so index moves on before the cleanup; Stop is told to keep the
      // sample for that reason.
      ++self->index;
      // No further exits after a refused start; only a run left behind is stopped.
      self->RunningWithin5s(false, [self](bool running) {
        auto end = [self] { self->Finish(); };
        if (!running) return end();
        self->Stop(end, /*keep_sample=*/true);
      });
    });
  }

  void Measure(int port) {
    auto self = shared_from_this();
    // No value covers a failed SOCKS handshake as well as lost echoes; both are recorded as
    // noReply.
    _measureSocks5UdpEcho(port, [self](std::optional<int> ms) {
      self->samples[self->index] =
          ms ? Sample{Status::measured, *ms, {}, {}} : Sample{Status::noReply, {}, {}, {}};
      self->Stop([self] { self->Advance(); });
    });
  }

  // Unlike Record, expects the sample of the current exit to be in place already.
  void Advance() {
    ++index;
    Next();
  }

  // Stops the exit's run; a run that cannot be stopped aborts the probe and,
  // unless keep_sample, replaces the exit's sample by a bare failure.
  void Stop(std::function<void()> then, bool keep_sample = false) {
    auto self = shared_from_this();
    size_t exit_index = keep_sample ? index - 1 : index;
    auto abort = [self, exit_index, keep_sample, then] {
      if (!keep_sample) self->samples[exit_index] = Failed(std::nullopt);
      self->aborted = true;
      then();
    };
    WithTimeout<Result<bool>>(
        10000, [p = plugin](Done<Result<bool>> d) { p->stopProxy(std::move(d)); },
        [self, then, abort](Result<bool> stopped) {
          if (!stopped.ok()) return abort();
          if (*stopped) return then();
          // When stopProxy answers false, the running state decides: anything but a clear "not
          // running" aborts, so no second proxy is started beside a leftover one.
          self->plugin->isProxyRunning([then, abort](Result<bool> running) {
            if (!running.ok() || *running) return abort();
            then();
          });
        },
        [] { return Result<bool>(Error::New("proxy stop: no answer in time")); });
  }

  void Finish() {
    WindowsPacketRaceLatencyResult r;
    int unavailable = 0, no_reply = 0, failed = 0;
    for (size_t i = 0; i < 6; ++i) {
      // Exits not reached get the refused start's code, or "probe_not_run" after an abort.
      Sample s = samples[i] ? *samples[i] : Failed(start_failure_code.value_or("probe_not_run"));
      unavailable += s.status == Status::profileUnavailable;
      no_reply += s.status == Status::noReply;
      failed += s.status == Status::failed;
      r.samples.emplace_back(kAllRelays[i], s);
    }
    // The first matching message wins, so an abort hides the counts and a missing reply outranks a
    // failure. If some but not all profiles are unavailable and the rest were measured, there is
    // no message.
    if (aborted) {
      r.message = "Не удалось безопасно остановить временную проверку. Остальные выходы не запускались.";
    } else if (unavailable == 6) {
      r.message = "Сервер пока не выдаёт подтверждённые Packet Race профили для этих выходов.";
    } else if (no_reply > 0) {
      r.message = "Измерение прошло через Packet Race; для части выходов UDP echo не ответил.";
    } else if (failed > 0) {
      r.message = "Часть маршрутов пока недоступна для проверки.";
    }
    auto d = std::move(done);
    d(std::move(r));
  }
};

}  // namespace

std::string _makeNonce(int attempt) {
  std::string n = "TARVO-PR3-";
  auto us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  // Shifts 40 down to 0 write the low 48 bits: 0x0102030405060708 would give the bytes 03 04 05 06
  // 07 08.
  for (int shift = 40; shift >= 0; shift -= 8) n.push_back(static_cast<char>((us >> shift) & 0xFF));
  n.push_back(static_cast<char>(attempt & 0xFF));
  unsigned char random[16] = {};
  // Without the secure source the nonce still differs by time and attempt;
  // it only tells this probe's echoes apart, it guards no secret.
  (void)RAND_bytes(random, sizeof random);
  // Appended by length, as random bytes may include zeros. The total is 10 + 6 + 1 + 16 = 33
  // bytes.
  n.append(reinterpret_cast<const char*>(random), sizeof random);
  return n;
}

void _measureSocks5UdpEcho(int port, Done<std::optional<int>> done) {
  // The temporary pointer is gone after this line; the handlers connected in Start keep the run
  // alive.
  std::make_shared<EchoRun>(port, std::move(done))->Start();
}

void WindowsPacketRaceLatencyProbe::measureAll(Fetcher fetch, Starter start,
                                               Done<WindowsPacketRaceLatencyResult> done) const {
  // measureAll returns while the probe is still under way; the callbacks hold the run from Begin
  // onward.
  auto run = std::make_shared<ProbeRun>();
  run->plugin = &plugin_;
  run->fetch = std::move(fetch);
  run->start = std::move(start);
  run->done = std::move(done);
  run->Begin();
}

}  // namespace tarvo::app
