/*
 * Tests the cluster store against the HypervisorTest database pool and its fake Proxmox API
 * (store_, pool_, fake_). It covers the order of validation rules, sealing of secrets on
 * registration, recording of connect outcomes, refused deletion, and discovery. The discovery
 * tests check the stored nodes and guests, missing-guest tracking, kept values after a failed
 * config query, and a bound on API calls per guest.
 */
#include "hypervisor/store.h"
#include "hypervisor/store_json.h"

#include <gtest/gtest.h>

#include "hypervisor/test_fixture.h"

namespace vantrel::hypervisor {
namespace {

using vantrel::testing::FakeProxmox;

// Each case starts from a valid SSH input and changes one thing. The expected message is the first
// rule that fails, so the order of checks in Validate is part of what is tested.
TEST(ClusterValidation, RulesInOrder) {
  auto base = [] {
    ClusterInput in;
    in.Name = "a";
    in.APIEndpoint = "https://pve:8006";
    in.APITokenID = "id";
    in.APITokenSecret = "s";
    in.BackupStorageID = "backup";
    in.ArchiveTransport = "ssh";
    in.SSHUsername = "root";
    in.SSHPrivateKeyPEM = "key";
    in.SSHHostFingerprints = {{"pve1", "SHA256:x"}};
    return in;
  };
  struct Case {
    std::function<void(ClusterInput&)> change;
    std::string err;  // empty: valid
  };
  std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& i) { i.Name = " "; i.APIEndpoint = "::"; }, "der verbund braucht einen namen"},
      {[](auto& i) { i.APIEndpoint = "pve1:8006"; }, "die api-adresse \"pve1:8006\" ist keine gueltige url"},
      {[](auto& i) { i.APIEndpoint = "http://pve"; },
       "die api-adresse muss mit https:// beginnen; das api-token ginge sonst im klartext ueber das netz"},
      {[](auto& i) { i.APIEndpoint = " HTTPS://pve "; }, ""},
      {[](auto& i) { i.APITokenSecret = "  "; }, "der verbund braucht kennung und wert eines api-tokens"},
      {[](auto& i) { i.BackupStorageID = ""; }, "es muss ein speicher fuer die sicherungsarchive angegeben werden"},
      {[](auto& i) { i.SSHUsername = ""; }, "der ssh-zugriffsweg braucht ein anmeldekonto"},
      {[](auto& i) { i.SSHPrivateKeyPEM = " "; }, "der ssh-zugriffsweg braucht einen privaten schluessel"},
      {[](auto& i) { i.SSHHostFingerprints.clear(); },
       "es muss mindestens ein fingerabdruck eines wirtsschluessels hinterlegt werden; ohne ihn liesse sich ein "
       "zwischenangriff nicht erkennen"},
      {[](auto& i) { i.SSHPort = -1; }, "der ssh-port -1 liegt ausserhalb des gueltigen bereichs"},
      {[](auto& i) { i.SSHPort = 65536; }, "der ssh-port 65536 liegt ausserhalb des gueltigen bereichs"},
      {[](auto& i) { i.ArchiveTransport = "SSH"; }, "der zugriffsweg \"SSH\" ist unbekannt; zulaessig sind 'local' und 'ssh'"},
      {[](auto& i) { i.ArchiveTransport = "local"; },
       "der lokale zugriffsweg braucht mindestens eine zuordnung von proxmox-speicher zu lokalem pfad"},
      {[](auto& i) { i.ArchiveTransport = "local"; i.ArchiveMountRoots = {{"backup", "mnt/x"}}; },
       "die zuordnung \"backup\" -> \"mnt/x\" ist unvollstaendig; der pfad muss absolut sein"},
      {[](auto& i) { i.ArchiveTransport = "local"; i.ArchiveMountRoots = {{" ", "/mnt"}}; },
       "die zuordnung \" \" -> \"/mnt\" ist unvollstaendig; der pfad muss absolut sein"},
      {[](auto& i) { i.ArchiveTransport = "local"; i.ArchiveMountRoots = {{"b", "/mnt"}}; i.SSHPort = 70000; }, ""},
  };
  // ASSERT_FALSE ends the test at the first input that wrongly fails to validate, because reading
  // its error would be meaningless.
  for (size_t k = 0; k < cases.size(); ++k) {
    auto in = base();
    cases[k].change(in);
    auto st = in.Validate();
    if (cases[k].err.empty()) {
      EXPECT_TRUE(st) << k << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << k;
      EXPECT_EQ(st.error().Message(), cases[k].err) << k;
    }
  }
}

// Registers with both secrets. The encoded Cluster must contain neither secret nor the words
// secret or private, and it must have no ssh_port key because port 0 was stored as NULL.
TEST_F(HypervisorTest, RegistrationSealsSecretsAndKeepsThemOutOfTheCluster) {
  auto in = Input();
  in.ArchiveTransport = "ssh";
  in.SSHUsername = "root";
  in.SSHPrivateKeyPEM = "-----BEGIN KEY-----\nsehr-geheim\n-----END KEY-----\n";
  in.SSHHostFingerprints = {{"pve1", "SHA256:abc"}};
  auto c = store_->CreateCluster(Context::Background(), in);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Status, "unknown");
  EXPECT_FALSE(c->LastSeenAt.has_value());
  json::Writer w;
  json::EncodeValue(w, *c);
  std::string text = *std::move(w).Finish();
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find("sehr-geheim"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("private"), std::string::npos);
  EXPECT_NE(text.find("\"ssh_host_fingerprints\":{\"pve1\":\"SHA256:abc\"}"), std::string::npos) << text;
  EXPECT_EQ(text.find("ssh_port"), std::string::npos);  // 0 is stored as NULL and left out

  // In the table only ciphertext; the credentials open it again.
  auto row = pool_->QueryRow(Context::Background(),
                             "SELECT encode(api_token_ciphertext, 'escape'), api_token_key_version, "
                             "encode(ssh_private_key_ciphertext, 'escape'), ssh_port IS NULL FROM proxmox_clusters");
  // Columns 0 and 2 are bytea encoded as 'escape', so a plaintext secret would show up as readable
  // text. Column 1 is the store's key version, "v1". Column 3 is "t", PostgreSQL's text for true,
  // from ssh_port IS NULL.
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0).find(kSecret), std::string::npos);
  EXPECT_EQ(row->Text(1), "v1");
  EXPECT_EQ(row->Text(2).find("sehr-geheim"), std::string::npos);
  EXPECT_EQ(row->Text(3), "t");
  // LoadCredentials must return exactly the token and the PEM that were sealed.
  auto creds = store_->LoadCredentials(Context::Background(), c->ID);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->APITokenSecret, kSecret);
  EXPECT_EQ(creds->SSHPrivateKeyPEM, in.SSHPrivateKeyPEM);

  // Both calls pass Validate and then fail in the insert, so both messages start with the create
  // wrapper. The repeat of Input() clashes with the first row. Input("b") is not an SSH cluster,
  // so port 70000 escapes the port check and only the table refuses it.
  auto again = store_->CreateCluster(Context::Background(), Input());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("der verbund liess sich nicht anlegen: ")) << again.error().Message();
  auto badPort = Input("b");
  badPort.SSHPort = 70000;
  EXPECT_TRUE(store_->CreateCluster(Context::Background(), badPort).error().Message().starts_with(
      "der verbund liess sich nicht anlegen: "));
  EXPECT_TRUE(store_->GetCluster(Context::Background(), UUID::MustNewRandom()).error().Is(ErrClusterNotFound));
  auto list = store_->ListClusters(Context::Background());
  ASSERT_TRUE(list);
  // Only the first registration is stored after the two refusals.
  ASSERT_EQ(list->size(), 1u);
}

// Moves one cluster through unauthorized, reachable and unreachable with TestConnection, changing
// the fake between calls, and checks status, last_error and last_seen_at after each call.
TEST_F(HypervisorTest, ConnectionTestsRecordTheirOutcome) {
  auto c = *store_->CreateCluster(Context::Background(), Input());
  auto ctx = Context::Background();
  // The fake now expects a different token, so the stored one is rejected as an authentication
  // failure. Status becomes "unauthorized", LastError equals the returned message, and LastSeenAt
  // stays unset.
  fake_->SetTokenSecret("rotated");
  auto st = store_->TestConnection(ctx, logging::Logger(), c.ID);
  ASSERT_FALSE(st);
  auto after = *store_->GetCluster(ctx, c.ID);
  EXPECT_EQ(after.Status, "unauthorized");
  EXPECT_EQ(after.LastError, st.error().Message());
  EXPECT_TRUE(after.LastError.starts_with("proxmox wies das api-token ab"));
  EXPECT_FALSE(after.LastSeenAt.has_value());

  fake_->SetTokenSecret(kSecret);
  ASSERT_TRUE(store_->TestConnection(ctx, logging::Logger(), c.ID));
  after = *store_->GetCluster(ctx, c.ID);
  EXPECT_EQ(after.Status, "reachable");
  EXPECT_EQ(after.LastError, "");
  ASSERT_TRUE(after.LastSeenAt.has_value());
  Time seen = *after.LastSeenAt;

  // Unreachable: status and error change, the last sighting stays.
  fake_.reset();
  // With the fake gone, connect fails as "unreachable". LastSeenAt keeps the time from the
  // successful check because the update moves it only on "reachable".
  st = store_->TestConnection(ctx, logging::Logger(), c.ID);
  ASSERT_FALSE(st);
  after = *store_->GetCluster(ctx, c.ID);
  EXPECT_EQ(after.Status, "unreachable");
  EXPECT_TRUE(after.LastError.starts_with("die verbindung zu proxmox kam nicht zustande: ")) << after.LastError;
  EXPECT_EQ(*after.LastSeenAt, seen);

  // A token that cannot be opened fails before any attempt and changes nothing.
  auto otherKeys = *crypto::NewLocalSecretStore({{"v2", std::string(32, 'z')}}, "v2");
  auto other = *NewStore(pool_, otherKeys);
  st = other->TestConnection(ctx, logging::Logger(), c.ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("das api-token liess sich nicht entschluesseln: ")) << st.error().Message();
  EXPECT_EQ(store_->GetCluster(ctx, c.ID)->Status, "unreachable");
  // An unknown id fails in GetCluster with ErrClusterNotFound.
  EXPECT_TRUE(store_->TestConnection(ctx, logging::Logger(), UUID::MustNewRandom()).error().Is(ErrClusterNotFound));
}

TEST_F(HypervisorTest, RemovalIsRefusedWhileSourcesNameTheCluster) {
  auto ctx = Context::Background();
  auto used = *store_->CreateCluster(ctx, Input("a"));
  auto unused = *store_->CreateCluster(ctx, Input("b"));
  // Two job sources name the "a" cluster; "b" is not referenced.
  AddJobSources(used.ID, 2);
  auto st = store_->DeleteCluster(ctx, used.ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrClusterInUse));
  // The message is the sentinel text followed by the source count in parentheses.
  EXPECT_EQ(st.error().Message(), "auf diesen verbund verweisen noch sicherungsquellen (2 quelle(n))");
  EXPECT_TRUE(store_->DeleteCluster(ctx, UUID::MustNewRandom()).error().Is(ErrClusterNotFound));
  EXPECT_TRUE(store_->DeleteCluster(ctx, unused.ID));
  EXPECT_TRUE(store_->GetCluster(ctx, unused.ID).error().Is(ErrClusterNotFound));
}

class DiscoveryTest : public HypervisorTest {
 protected:
  // Two nodes, pve2 offline with 0 memory. Three guests: qemu 100 on pve1 with an agent flag and
  // three disks, one marked backup=0; lxc 200 on pve2; and qemu 300 on pve9, a node that is not
  // listed.
  void Populate() {
    fake_->AddNode({"pve1", "online", 8, 32LL << 30});
    fake_->AddNode({"pve2", "offline", 4, 0});
    fake_->AddGuest({"qemu", 100, "pve1", "web", "running", "2", "2147483648", "prod", 0,
                     R"({"agent":"1","scsi0":"local:vm-100-disk-0,size=8G","scsi1":"local:vm-100-disk-1,backup=0",
                         "virtio0":"local:vm-100-disk-2"})"});
    fake_->AddGuest({"lxc", 200, "pve2", "ct", "stopped", "1", "0", "", 0, R"({"rootfs":"local:subvol,size=4G"})"});
    fake_->AddGuest({"qemu", 300, "pve9", "stray", "running", "1", "0", "", 0, "{}"});
  }
  // Keys the inventory by ProviderVMID, which has the form kind/number, such as "qemu/100".
  std::map<std::string, VirtualMachine> Guests(const UUID& cluster) {
    std::map<std::string, VirtualMachine> out;
    auto list = store_->ListVirtualMachines(Context::Background(), cluster);
    EXPECT_TRUE(list) << list.error().Message();
    for (auto& vm : *list) out[vm.ProviderVMID] = vm;
    return out;
  }
};

TEST_F(DiscoveryTest, StoresNodesAndGuestsAndTracksMissingGuests) {
  Populate();
  auto ctx = Context::Background();
  auto c = *store_->CreateCluster(ctx, Input());
  fake_->ResetCalls();
  auto r = store_->Discover(ctx, logging::Logger(), c.ID);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->HostsFound, 2);
  EXPECT_EQ(r->GuestsFound, 3);
  EXPECT_EQ(r->GuestsMissing, 0);
  EXPECT_TRUE(r->Warnings.empty());
  // The bound is three list calls (version, nodes, guest list) plus at most two per guest: 3 + 3*2
  // = 9.
  EXPECT_LE(fake_->CallCount(), 3 + 3 * 2);  // version, nodes, guest list, then at most two per guest
  EXPECT_TRUE(store_->GetCluster(ctx, c.ID)->LastDiscoveryAt.has_value());

  auto hosts = *store_->ListHosts(ctx, c.ID);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].NodeName, "pve1");
  EXPECT_EQ(hosts[0].Status, "online");
  EXPECT_EQ(hosts[1].Status, "offline");
  EXPECT_EQ(hosts[1].MemoryBytes, 0);

  auto guests = Guests(c.ID);
  ASSERT_EQ(guests.size(), 3u);
  const auto& web = guests.at("qemu/100");
  EXPECT_EQ(web.NodeName, "pve1");
  EXPECT_EQ(web.GuestKind, "qemu");
  // scsi0 and virtio0 count as disks; scsi1 with backup=0 counts as excluded, giving 2 and 1.
  EXPECT_EQ(web.DiskCount, 2);
  EXPECT_EQ(web.ExcludedDiskCount, 1);
  EXPECT_EQ(web.GuestAgentRunning, std::optional<bool>(true));
  EXPECT_EQ(guests.at("lxc/200").GuestKind, "lxc");
  // A guest whose node was not listed gets no HostID and an empty NodeName.
  EXPECT_FALSE(guests.at("qemu/300").HostID.has_value());  // its node was not listed
  EXPECT_EQ(guests.at("qemu/300").NodeName, "");
  EXPECT_TRUE(store_->GetVirtualMachine(ctx, web.ID));
  EXPECT_TRUE(store_->GetVirtualMachine(ctx, UUID::MustNewRandom()).error().Is(ErrGuestNotInInventory));

  // A guest removed in the cluster is marked once; it keeps its first missing time.
  fake_->RemoveGuest("lxc", 200);
  // The first discovery after removal counts the guest as missing once. The next one counts 0 and
  // keeps MissingSince, and adding the guest back clears it.
  r = store_->Discover(ctx, logging::Logger(), c.ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GuestsMissing, 1);
  auto since = Guests(c.ID).at("lxc/200").MissingSince;
  ASSERT_TRUE(since.has_value());
  r = store_->Discover(ctx, logging::Logger(), c.ID);
  EXPECT_EQ(r->GuestsMissing, 0);
  EXPECT_EQ(Guests(c.ID).at("lxc/200").MissingSince, since);
  fake_->AddGuest({"lxc", 200, "pve2", "ct", "running", "1", "0", "", 0, R"({"rootfs":"local:subvol,size=4G"})"});
  r = store_->Discover(ctx, logging::Logger(), c.ID);
  EXPECT_FALSE(Guests(c.ID).at("lxc/200").MissingSince.has_value());

  // A failing configuration query warns and keeps the last known disks and agent flag.
  fake_->Script({"GET", "/nodes/pve1/qemu/100/config", 500, "Internal Server Error", "", -1});
  // A scripted 500 on the config of qemu/100 gives two warnings, one for disks and one for config,
  // and the discovery still succeeds. The stored disk count, agent flag and config_json keep their
  // earlier values.
  r = store_->Discover(ctx, logging::Logger(), c.ID);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Warnings.size(), 2u);
  EXPECT_TRUE(r->Warnings[0].starts_with("die platten von web (qemu/100) liessen sich nicht ermitteln: ")) << r->Warnings[0];
  EXPECT_TRUE(r->Warnings[1].starts_with("die konfiguration von web (qemu/100) liess sich nicht lesen: ")) << r->Warnings[1];
  auto kept = Guests(c.ID).at("qemu/100");
  EXPECT_EQ(kept.DiskCount, 2);
  EXPECT_EQ(kept.GuestAgentRunning, std::optional<bool>(true));
  auto cfg = pool_->QueryRow(ctx, "SELECT config_json->>'agent' FROM virtual_machines WHERE provider_vm_id = 'qemu/100'");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Text(0), "1");

  // A discovery that lists no guests marks every present guest missing.
  for (auto [t, n] : {std::pair{"qemu", 100}, {"lxc", 200}, {"qemu", 300}}) fake_->RemoveGuest(t, n);
  // Removing all three guests marks all three missing in one pass, and their rows are kept.
  r = store_->Discover(ctx, logging::Logger(), c.ID);
  EXPECT_EQ(r->GuestsMissing, 3);
  EXPECT_EQ(Guests(c.ID).size(), 3u);  // nothing is deleted

  // The inventory of an unknown cluster is empty.
  EXPECT_TRUE(store_->ListHosts(ctx, UUID::MustNewRandom())->empty());
  // Unknown cluster ids give empty lists, not errors. A null cluster id lists across all clusters,
  // here three guests.
  EXPECT_TRUE(store_->ListVirtualMachines(ctx, UUID::MustNewRandom())->empty());
  EXPECT_EQ(store_->ListVirtualMachines(ctx, std::nullopt)->size(), 3u);
}

// 200 guests on one node; the call bound is 2*200 + 3 = 403.
TEST_F(DiscoveryTest, TwoHundredGuestsCostAtMostTwoCallsEach) {
  fake_->AddNode({"pve1", "online", 8, 1});
  for (int i = 1; i <= 200; ++i) {
    fake_->AddGuest({"qemu", 1000 + i, "pve1", fmt::format("g{:03}", i), "running", "1", "1", "", 0,
                     R"({"scsi0":"local:d,size=1G","agent":"0"})"});
  }
  auto c = *store_->CreateCluster(Context::Background(), Input());
  fake_->ResetCalls();
  auto r = store_->Discover(Context::Background(), logging::Logger(), c.ID);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->GuestsFound, 200);
  EXPECT_LE(fake_->CallCount(), 2 * 200 + 3);
  auto guests = Guests(c.ID);
  EXPECT_EQ(guests.at("qemu/1001").DiskCount, 1);
  // The config sets agent "0", so GuestAgentRunning is stored as false rather than left unset.
  EXPECT_EQ(guests.at("qemu/1200").GuestAgentRunning, std::optional<bool>(false));
}

}  // namespace
}  // namespace vantrel::hypervisor
