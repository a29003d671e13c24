// A stand-in for a Proxmox VE cluster's REST API: HTTPS on 127.0.0.1 with a self-signed
// certificate made at start, the API token checked exactly, and the calls the control plane makes
// (version, nodes, cluster resources, guest configuration, vzdump with its task, task status and
// paged log, storage status and configuration, backup content listing and removal). Tests script
// failures, slow answers and long-running tasks, and read a call counter. The vzdump task writes
// its archive into a storage directory on this host (which an sshd fixture can serve as well).
//
// All setters and readers lock the fake's state; requests run on threads of their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

struct SelfSignedCertificate {
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
  std::string SHA256Hex;  // over the certificate's DER bytes, lower case
};
SelfSignedCertificate MakeSelfSignedCertificate();

class FakeProxmox {
 public:
  struct Node {
    std::string Name;
    std::string Status = "online";
    int64_t MaxCPU = 0;
    int64_t MaxMem = 0;
  };
  struct GuestEntry {
    std::string Type = "qemu";  // qemu or lxc
    int64_t VMID = 0;
    std::string Node;
    std::string Name;
    std::string Status = "running";
    std::string MaxCPUJSON = "0";  // literal JSON number
    std::string MaxMemJSON = "0";
    std::string Tags;
    int Template = 0;
    std::string ConfigJSON = "{}";  // the guest's configuration object
  };
  struct Storage {
    std::string Path;  // directory on this host
    std::string Type = "dir";
    bool PathInStatus = true;  // false: as real clusters, "path" only in the storage configuration
  };
  struct ArchiveEntry {
    std::string VolID;
    int64_t CTime = 0;
    int64_t Size = 0;
    int64_t VMID = 0;
  };
  // A scripted answer for calls whose method matches and whose path (query included) starts
  // with PathPrefix; used Times times (-1: always).
  struct Failure {
    std::string Method;
    std::string PathPrefix;
    int Status = 500;
    std::string Reason = "Internal Server Error";
    std::string Body;         // raw body; empty: a JSON object with "message"
    int Times = 1;
    int DelayMillis = 0;      // answered after this delay (before the failure or the real answer)
    bool OnlyDelay = false;   // delay, then answer normally
  };
  struct VzdumpBehaviour {
    int RunningPolls = 0;            // status polls answering "running" before the task stops
    std::string ExitStatus = "OK";
    int LogLines = 3;                // lines of the task log
    std::string ArchiveContent = "vma-archive";
    // When set, the archive is a hard link to this file instead of ArchiveContent: archives of
    // several GiB without holding them in memory (the file must lie on the storage's file system).
    std::string ArchiveFrom;
    bool WriteArchive = true;
    bool VolumeInBackupDir = false;  // "store:backup/<file>" in "<path>/dump/<file>" (real form)
    int64_t ArchiveCTime = 0;        // 0: now
  };
  struct Call {
    std::string Method;
    std::string Path;  // below /api2/json, query included
    std::string Body;
  };

  FakeProxmox(std::string tokenID, std::string tokenSecret);
  ~FakeProxmox();
  FakeProxmox(const FakeProxmox&) = delete;
  FakeProxmox& operator=(const FakeProxmox&) = delete;

  std::string BaseURL() const;  // https://127.0.0.1:<port>
  int Port() const { return port_; }
  const std::string& Fingerprint() const { return cert_.SHA256Hex; }

  void AddNode(Node n);
  void AddGuest(GuestEntry g);
  void RemoveGuest(const std::string& type, int64_t vmid);
  void SetConfig(const std::string& type, int64_t vmid, std::string json);
  void AddStorage(const std::string& id, Storage s);
  void AddArchive(const std::string& storage, ArchiveEntry e);
  void SetVzdump(VzdumpBehaviour b);
  void Script(Failure f);
  void SetTokenSecret(std::string secret);
  // Adds a finished task with the given exit status and numbered log lines "zeile 1" ... .
  std::string AddTask(const std::string& node, const std::string& type, const std::string& id, int runningPolls,
                      const std::string& exitStatus, int logLines);

  std::vector<Call> Calls() const;
  int CallCount() const;
  int CountCalls(const std::string& method, const std::string& pathPrefix) const;
  std::vector<ArchiveEntry> Archives(const std::string& storage) const;
  void ResetCalls();
  // TCP connections accepted so far (connection reuse shows as few).
  int Connections() const { return connections_.load(); }

  struct Conn;

 private:
  void Accept();
  void Serve(int fd);
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::string body;
  };
  Answer Handle(const std::string& method, const std::string& target, const std::string& auth,
                const std::string& body);
  Answer Route(const std::string& method, const std::string& path, const std::map<std::string, std::string>& query,
               const std::map<std::string, std::string>& form);
  bool Sleep(int millis);

  std::string tokenID_;
  std::string tokenSecret_;
  SelfSignedCertificate cert_;
  void* sslCtx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  std::vector<std::thread> connThreads_;
  std::vector<int> connFds_;
  std::vector<Node> nodes_;
  std::vector<GuestEntry> guests_;
  std::map<std::string, Storage> storages_;
  std::map<std::string, std::vector<ArchiveEntry>> archives_;
  VzdumpBehaviour vzdump_;
  std::vector<Failure> failures_;
  struct Task {
    std::string node;
    int runningPolls = 0;
    std::string exitStatus;
    std::vector<std::string> log;
    int64_t start = 0;
    std::function<void()> onFinish;
  };
  std::map<std::string, Task> tasks_;
  std::vector<Call> calls_;
  int taskCounter_ = 0;
};

}  // namespace vantrel::testing
