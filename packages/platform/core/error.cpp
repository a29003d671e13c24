/*
 * Each Error rests on a shared, immutable node. Constructors and factories build a fresh node,
 * while WithPayloadImpl and Mark build new nodes from an existing one. Is, Errno and FindPayload
 * check the node, then search its causes depth-first and in order, so the match nearest the top
 * wins.
 */
#include "core/error.h"

#include <cstring>

namespace vantrel {

// Copies of an Error share one Node through a pointer to const, and no code changes a node once it
// is built.
struct Error::Node {
  std::string text;
  const Sentinel* sentinel = nullptr;
  int errnum = 0;
  std::vector<Error> causes;
  std::shared_ptr<const void> payload;
  std::type_index payload_type = typeid(void);
};

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error::Error(const Sentinel& sentinel) {
  auto n = std::make_shared<Node>();
  n->text = std::string(sentinel.Text());
  n->sentinel = &sentinel;
  node_ = std::move(n);
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::FromErrno(int errnum, std::string_view what) {
  auto n = std::make_shared<Node>();
  char buf[256];
  // Assigning the result to a const char* requires the GNU form of strerror_r, which may return
  // its own string instead of filling buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  // The system's own text stays as it is; the German words before it say where it comes from.
  n->text = what.empty() ? fmt::format("das Betriebssystem meldet: {}", msg)
                         : fmt::format("{}: das Betriebssystem meldet: {}", what, msg);
  n->errnum = errnum;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::Message() const { return node_->text; }

bool Error::Is(const Sentinel& sentinel) const {
  if (node_->sentinel == &sentinel) return true;
  for (const auto& c : node_->causes) {
    if (c.Is(sentinel)) return true;
  }
  return false;
}

int Error::Errno() const {
  if (node_->errnum != 0) return node_->errnum;
  for (const auto& c : node_->causes) {
    if (int e = c.Errno(); e != 0) return e;
  }
  return 0;
}

const std::vector<Error>& Error::Causes() const { return node_->causes; }

Error Error::WithPayloadImpl(std::shared_ptr<const void> payload, std::type_index type) const {
  // The node is copied with its causes and sentinel, and only the copy gets the payload, so the
  // original Error keeps none; a payload already on this node is replaced.
  auto n = std::make_shared<Node>(*node_);
  n->payload = std::move(payload);
  n->payload_type = type;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const void* Error::FindPayload(std::type_index type) const {
  if (node_->payload && node_->payload_type == type) return node_->payload.get();
  for (const auto& c : node_->causes) {
    if (const void* p = c.FindPayload(type)) return p;
  }
  return nullptr;
}

// The original becomes the only cause, so its errno and payloads stay reachable through Errno and
// As.
Error Error::Mark(const Sentinel& sentinel) const {
  auto n = std::make_shared<Node>();
  n->text = node_->text;
  n->sentinel = &sentinel;
  n->causes.push_back(*this);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Wrap(const Error& cause, std::string_view prefix) {
  return Error::Wrapping(fmt::format("{}: {}", prefix, cause.Message()), {cause});
}

}  // namespace vantrel
