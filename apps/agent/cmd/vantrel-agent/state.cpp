/*
 * Locates, writes and reads the agent's JSON state file. A write goes through StateFileWriter:
 * Prepare creates a temp file with mode 0600 in the target's directory, Commit fills and syncs it
 * and links it into place without ever replacing an existing file, and the destructor closes the
 * descriptor and removes any temp file still left. Reading accepts only state that holds both a
 * token and a server address.
 */
#include "apps/agent/cmd/vantrel-agent/state.h"
#include "apps/agent/cmd/vantrel-agent/state_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/files.h"

namespace vantrel::agentcmd {

std::string defaultStateDirectory() {
  char buf[PATH_MAX];
  // readlink does not NUL-terminate, so its length is used; if the binary's path cannot be read
  // the working directory "." is used.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return DirName(std::string(buf, static_cast<size_t>(n)));
}

std::string resolveStatePath(const std::string& flagValue) {
  // An explicit --state value is used as given; otherwise the file lies next to the binary.
  if (!flagValue.empty()) return flagValue;
  return JoinPath({defaultStateDirectory(), kStateFileName});
}

namespace {
Error placeError(const Error& cause) { return Errorf("der agent-zustand konnte nicht abgelegt werden: {}", cause); }
}  // namespace

Result<StateFileWriter> StateFileWriter::Prepare(const std::string& path) {
  StateFileWriter w;
  w.path_ = path;
  std::string name = ".";
  name += BaseName(path);
  // mkostemp replaces the six X characters; the temp file lies in the target's own directory so
  // link(2) can later give it the final name.
  name += ".tmp-XXXXXX";
  std::string pattern = JoinPath({DirName(path), name});
  w.fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (w.fd_ < 0) return Fail(placeError(Error::FromErrno(errno, "create " + pattern)));
  w.tempPath_ = pattern;
  // The mode is set before any data is written; on failure the destructor of w closes and removes
  // the temp file.
  if (::fchmod(w.fd_, 0600) != 0) return Fail(placeError(Error::FromErrno(errno, "chmod " + pattern)));
  return w;
}

// The source gives up its descriptor and temp path, so exactly one object closes and unlinks them.
StateFileWriter::StateFileWriter(StateFileWriter&& other) noexcept
    : path_(std::move(other.path_)), tempPath_(std::move(other.tempPath_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.tempPath_.clear();
}

StateFileWriter::~StateFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

Status StateFileWriter::Commit(const agentState& state) {
  auto text = json::Encode(state, true);
  if (!text) return Fail(Errorf("der agent-zustand konnte nicht erzeugt werden: {}", text.error()));
  std::string data = *text + "\n";
  size_t done = 0;
  // Repeats short writes and writes interrupted by a signal until every byte is written.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(placeError(Error::FromErrno(errno, "write " + tempPath_)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd_) != 0) return Fail(placeError(Error::FromErrno(errno, "sync " + tempPath_)));
  // link(2) refuses an existing name, so a state file that appeared meanwhile is never replaced.
  if (::link(tempPath_.c_str(), path_.c_str()) != 0) {
    return Fail(placeError(Error::FromErrno(errno, "link " + path_)));
  }
  ::unlink(tempPath_.c_str());
  tempPath_.clear();
  // Syncing the directory makes the new name itself durable.
  if (auto st = SyncDir(DirName(path_)); !st) return Fail(placeError(st.error()));
  return Ok();
}

Status writeAgentState(const std::string& path, const agentState& state) {
  VANTREL_ASSIGN_OR_RETURN(auto writer, StateFileWriter::Prepare(path));
  return writer.Commit(state);
}

Result<agentState> readAgentState(const std::string& path) {
  VANTREL_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  agentState state;
  if (auto st = json::DecodeLenient(text, state); !st) {
    return Fail(Errorf("der agent-zustand ist unlesbar: {}", st.error()));
  }
  // Both fields are needed to contact the control plane; a file lacking either is refused as not
  // registered.
  if (state.AgentToken.empty() || state.ServerBaseURL.empty()) {
    return Fail(Error("dem agent-zustand fehlen token oder serveradresse"));
  }
  return state;
}

}  // namespace vantrel::agentcmd
