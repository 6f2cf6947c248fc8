/*
 * Builds the immutable nodes behind Error values and combines them. New makes a leaf, Wrap puts a
 * context in front of a cause, and both joins hold several errors in one node that differs only in
 * how it prints. Nodes share their causes and members by reference count, so the original node
 * stays reachable for Is, and Text walks that tree anew on each call.
 */
#include "base/error.h"

#include <unordered_set>

namespace tarvo {
namespace {

class TextNode final : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string context, Error cause) : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string Text() const override { return context_ + ": " + cause_.Text(); }
  const ErrorNode* Cause() const override { return cause_.node(); }

 private:
  std::string context_;
  Error cause_;
};

class JoinNode final : public ErrorNode {
 public:
  JoinNode(std::vector<Error> members, bool lines) : members_(std::move(members)), lines_(lines) {}
  std::string Text() const override {
    std::string out = lines_ ? "" : "(";
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) out += lines_ ? "\n" : " | ";
      out += members_[i].Text();
    }
    if (!lines_) out += ")";
    return out;
  }
  const std::vector<Error>* Members() const override { return &members_; }

 private:
  std::vector<Error> members_;
  bool lines_;
};

// Follows the cause chain in the loop and recurses only into join members, comparing node
// addresses and not text. For Join({Wrap(a, "x"), b}) and target a, the join and the wrap fail,
// then the wrap's cause matches.
bool NodeIs(const ErrorNode* n, const ErrorNode* target) {
  for (; n != nullptr; n = n->Cause()) {
    if (n == target) return true;
    if (auto* members = n->Members()) {
      for (const auto& m : *members) {
        if (NodeIs(m.node(), target)) return true;
      }
    }
  }
  return false;
}

// Opens up JoinNode only, so a wrap around a join stays whole and keeps its context. The first
// error with a given text wins; a later node with the same text is dropped, and Is on the result
// will not find it.
void Flatten(const Error& e, std::vector<Error>& out, std::unordered_set<std::string>& seen) {
  if (!e) return;
  auto* members = e.node()->Members();
  if (members != nullptr && dynamic_cast<const JoinNode*>(e.node()) != nullptr) {
    for (const auto& m : *members) Flatten(m, out, seen);
    return;
  }
  std::string text = e.Text();
  if (text.empty() || !seen.insert(text).second) return;
  out.push_back(e);
}

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<TextNode>(std::move(text))); }

bool Error::Is(const Error& target) const { return target && NodeIs(node_.get(), target.node()); }
bool Error::Is(const ErrorNode* target) const { return target != nullptr && NodeIs(node_.get(), target); }

Error Wrap(const Error& cause, std::string context) {
  if (!cause) return {};
  return Error(std::make_shared<WrapNode>(std::move(context), cause));
}

Error Join(const std::vector<Error>& errors) {
  std::vector<Error> flat;
  std::unordered_set<std::string> seen;
  for (const auto& e : errors) Flatten(e, flat, seen);
  if (flat.empty()) return {};
  // A lone survivor keeps its own node, so it prints without parentheses and equals the original.
  if (flat.size() == 1) return flat.front();
  return Error(std::make_shared<JoinNode>(std::move(flat), false));
}

Error JoinLines(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const auto& e : errors) {
    // Only empty errors go here; repeated texts and nested joins stay, unlike in Join.
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  return Error(std::make_shared<JoinNode>(std::move(kept), true));
}

}  // namespace tarvo
