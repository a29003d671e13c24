/*
 * Tests for the Proxmox provider, run against the in-memory FakeProxmox cluster. The first group
 * calls the parse helpers directly with table-driven cases, including the values they turn into 0
 * or reject. The discovery tests fill the fake through Populate, build a provider with
 * MakeProvider and check the provider-neutral records. The last tests cover how a rejected token
 * is reported and the request and connection counts with and without the discovery cache.
 */
#include "providers/proxmox/provider.h"
#include "providers/providers_json.h"

#include <gtest/gtest.h>

#include "providers/proxmox/test_support.h"

namespace vantrel::proxmox {
namespace {

using testing::FakeProxmox;
using namespace testsupport;

// Valid identifiers give kind and number. A zero, negative, non-numeric or 64-bit-overflowing
// number, an unknown kind, or a missing "kind/" prefix each fail with the exact message shown.
TEST(ProviderParsing, GuestIdentifiers) {
  struct Case {
    std::string id, kind, err;
    int64_t n;
  };
  std::vector<Case> cases = {
      {"qemu/100", "qemu", "", 100},
      {"lxc/7", "lxc", "", 7},
      {"qemu/0", "", "die gastkennung \"qemu/0\" enthält keine gültige nummer", 0},
      {"qemu/-1", "", "die gastkennung \"qemu/-1\" enthält keine gültige nummer", 0},
      {"qemu/abc", "", "die gastkennung \"qemu/abc\" enthält keine gültige nummer", 0},
      {"qemu/99999999999999999999", "", "die gastkennung \"qemu/99999999999999999999\" enthält keine gültige nummer", 0},
      {"kvm/100", "", "die gastart \"kvm\" ist unbekannt; erwartet werden qemu oder lxc", 0},
      {"100", "", "die gastkennung \"100\" muss die form qemu/100 oder lxc/100 haben", 0},
  };
  for (const auto& c : cases) {
    auto r = parseGuestIdentifier(c.id);
    // An empty expected error marks a case that must parse.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(r->Kind, c.kind);
      EXPECT_EQ(r->Number, c.n);
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// Suffixes are powers of 1024, so "1.5T" is 1.5 × 1024 = 1536 G. Spaces and a lower-case suffix
// are accepted, so " 4 k " gives 4096. Unknown suffixes, empty or non-numeric text, infinities and
// results past 64 bits all give 0.
TEST(ProviderParsing, SizesAndIntegers) {
  const int64_t G = int64_t{1} << 30;
  std::vector<std::pair<std::string, int64_t>> cases = {
      {"32G", 32 * G},  {"1.5T", int64_t(1.5 * 1024) * G}, {"512", 512}, {"12X", 0}, {" 4 k ", 4096},
      {"", 0},          {"abcG", 0},       {"1e400G", 0},  {"inf", 0}, {"infT", 0},
      {"99999999999T", 0},  // beyond 64 bits
      {"99999999999999999999", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseProxmoxSize(in), want) << in;
  // Surrounding spaces are trimmed; unreadable text gives 0.
  EXPECT_EQ(parseOptionalInteger(" -12 "), -12);
  EXPECT_EQ(parseOptionalInteger("x"), 0);
}

TEST(ProviderParsing, DisksAndDriveFilter) {
  // Storage is the text before the colon and size=32G becomes 32 << 30 bytes.
  auto d = parseDiskProperty("scsi0", "local-lvm:vm-100-disk-0,size=32G,backup=0");
  EXPECT_EQ(d, (providers::Disk{"scsi0", "local-lvm", "local-lvm:vm-100-disk-0", 32LL << 30, "", true, false}));
  // An unused entry counts as read-only unless ro=0 says otherwise.
  EXPECT_EQ(parseDiskProperty("unused0", "local:vm-1-disk-2").ReadOnly, true);
  EXPECT_EQ(parseDiskProperty("unused0", "local:vm-1-disk-2,ro=0").ReadOnly, false);
  // An empty text before the colon leaves StorageID empty while format is still read.
  EXPECT_EQ(parseDiskProperty("virtio1", ":odd,format=qcow2").StorageID, "");
  EXPECT_EQ(parseDiskProperty("virtio1", ":odd,format=qcow2").Format, "qcow2");
  EXPECT_EQ(parseDiskProperty("ide0", "none").Volume, "none");

  struct Case {
    std::string key, value;
    bool disk;
  };
  // A numbered disk key, rootfs, mpN or efidiskN with a volume counts as a disk. Entries marked
  // media=cdrom, a "cdrom" value and "none,media=disk" do not, but a bare "none" does. Keys like
  // scsihw, net0 or an unnumbered "scsi" never count.
  std::vector<Case> cases = {
      {"scsi0", "local:1", true},         {"rootfs", "local:subvol", true},
      {"mp3", "local:x", true},           {"efidisk0", "local:e", true},
      {"ide2", "local:iso/x.iso,media=cdrom", false}, {"sata0", "none,media=disk", false},
      {"ide0", "cdrom,size=1", false},     {"ide0", "none", true},
      {"scsihw", "virtio-scsi-pci", false}, {"net0", "virtio=AA", false},
      {"scsi", "local:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDiskEntry(c.key, c.value), c.disk) << c.key << "=" << c.value;
}

TEST(ProviderParsing, NetworksBootOrderTagsAndValues) {
  std::map<std::string, std::string> cfg = {
      {"net0", "virtio=AA:BB:CC:DD:EE:FF,bridge=vmbr0,tag=20"},
      {"net10", "e1000=11:22:33:44:55:66,tag=x"},
      {"net2", "name=eth0,bridge=vmbr1,tag=7,ip=dhcp"},
      {"netx", "virtio=00"},
  };
  // netx has no numeric suffix and is skipped. Results follow the map's byte order, so net10
  // precedes net2. An unreadable tag becomes 0, and a container's name= entry gives no MAC or
  // model.
  auto nics = parseNetworkInterfaces(cfg);
  ASSERT_EQ(nics.size(), 3u);
  EXPECT_EQ(nics[0], (providers::NetworkInterface{"net0", "AA:BB:CC:DD:EE:FF", "vmbr0", "virtio", 20}));
  EXPECT_EQ(nics[1], (providers::NetworkInterface{"net10", "11:22:33:44:55:66", "", "e1000", 0}));
  EXPECT_EQ(nics[2], (providers::NetworkInterface{"net2", "", "vmbr1", "", 7}));
  // The JSON form leaves out the empty bridge and the zero VLAN tag.
  auto encoded = json::Writer();
  json::EncodeValue(encoded, nics[1]);
  EXPECT_EQ(*std::move(encoded).Finish(), R"({"identifier":"net10","mac_address":"11:22:33:44:55:66","model":"e1000"})");

  using V = std::vector<std::string>;
  // The order= list is split on ';'.
  EXPECT_EQ(parseBootOrder({{"boot", "order=scsi0;ide2;net0"}}), (V{"scsi0", "ide2", "net0"}));
  // In the letter form, c, d and n become disk, cdrom and network in the order given; the unknown
  // x is dropped.
  EXPECT_EQ(parseBootOrder({{"boot", "cdnx"}}), (V{"disk", "cdrom", "network"}));
  // An empty order= yields one empty entry, while a missing boot key yields none.
  EXPECT_EQ(parseBootOrder({{"boot", "order="}}), (V{""}));
  EXPECT_EQ(parseBootOrder({}), V{});
  // Tags split on ';', ',' and spaces, with empty pieces dropped.
  EXPECT_EQ(splitTags("  prod; ,web,,db "), (V{"prod", "web", "db"}));
  EXPECT_EQ(splitTags("   "), V{});

  // Top-level booleans become "1"/"0" and null becomes empty. 1e21 is printed with all its digits.
  // Arrays and objects become bracketed, space-separated text with object keys sorted and nested
  // booleans spelled out.
  auto doc = json::Parse(R"({"a":2,"b":0.5,"c":true,"d":null,"e":"x","f":1e21,"g":[1,"y"],"h":{"z":1,"a":false}})");
  ASSERT_TRUE(doc);
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : doc->AsObject()) got[k] = formatConfigurationValue(v);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "2"}, {"b", "0.5"}, {"c", "1"}, {"d", ""}, {"e", "x"},
                                                     {"f", "1000000000000000000000"}, {"g", "[1 y]"},
                                                     {"h", "map[a:false z:1]"}}));
}

// A small cluster: two nodes, a VM, a container, a template, and odd answers.
void Populate(FakeProxmox& fake) {
  // pve2 is added first so ListHosts must sort hosts by name.
  fake.AddNode({"pve2", "offline", 8, 16LL << 30});
  fake.AddNode({"pve1", "online", 4, 8LL << 30});
  // "suspended" must map to paused, CPU "3.9" is cut to 3, and the messy tag string exercises
  // splitTags. The ide2 CD-ROM must not become a disk.
  fake.AddGuest({"qemu", 200, "pve1", "web", "suspended", "3.9", "4294967296", " prod; web,,", 0,
                 R"({"name":"web","agent":"1,fstrim_cloned_disks=1","boot":"order=scsi0;net0",
                     "scsi0":"local-lvm:vm-200-disk-0,size=32G","scsi1":"local-lvm:vm-200-disk-1,size=1T,backup=0",
                     "ide2":"local:iso/x.iso,media=cdrom","net0":"virtio=AA:BB:CC:DD:EE:FF,bridge=vmbr0,tag=20",
                     "cores":2,"numa":false})"});
  // CPU 1e400 and oversized memory are unreadable and become 0. The bios key is present but empty.
  fake.AddGuest({"qemu", 1000, "pve2", "db", "running", "1e400", "99999999999999999999999", "", 0,
                 R"({"bios":"","agent":"0"})"});
  fake.AddGuest({"lxc", 300, "pve1", "ct", "stopped", "1", "0", "", 0,
                 R"({"hostname":"ct","rootfs":"local:subvol-300-disk-0,size=8G","net0":"name=eth0,bridge=vmbr1"})"});
  // The template flag of 1 hides the guest from ListVMs but not from lookups by identifier.
  fake.AddGuest({"qemu", 900, "pve1", "tmpl", "stopped", "1", "0", "", 1, R"({"name":"tmpl"})"});
}

TEST(ProviderDiscovery, HostsGuestsMetadataAndDisks) {
  FakeProxmox fake(kTokenID, kSecret);
  Populate(fake);
  auto p = MakeProvider(fake);
  auto ctx = Context::Background();
  ASSERT_TRUE(p->Connect(ctx));

  // The cluster ID is copied from the argument into every host.
  auto hosts = p->ListHosts(ctx, "c1");
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].Name, "pve1");
  EXPECT_TRUE((*hosts)[0].Online);
  EXPECT_FALSE((*hosts)[1].Online);
  EXPECT_EQ((*hosts)[1].ClusterID, "c1");
  EXPECT_EQ((*hosts)[1].CPUCount, 8);

  // An empty node name lists guests on all nodes, sorted by identifier string.
  auto guests = p->ListVMs(ctx, "");
  ASSERT_TRUE(guests) << guests.error().Message();
  ASSERT_EQ(guests->size(), 3u);  // the template is left out
  EXPECT_EQ((*guests)[0].Identifier, "lxc/300");
  EXPECT_EQ((*guests)[0].GuestType, "container");
  EXPECT_EQ((*guests)[0].PowerState, "stopped");
  EXPECT_EQ((*guests)[1].Identifier, "qemu/1000");  // byte order: 1000 before 200
  EXPECT_EQ((*guests)[1].CPUCount, 0);             // unreadable numbers become 0
  EXPECT_EQ((*guests)[1].MemoryBytes, 0);
  EXPECT_EQ((*guests)[2].PowerState, "paused");
  EXPECT_EQ((*guests)[2].CPUCount, 3);
  EXPECT_EQ((*guests)[2].MemoryBytes, 4294967296);
  EXPECT_EQ((*guests)[2].Tags, (std::vector<std::string>{"prod", "web"}));
  // Naming a node keeps only its guests: pve2 holds just qemu/1000.
  EXPECT_EQ(p->ListVMs(ctx, "pve2")->size(), 1u);

  auto md = p->GetVMMetaData(ctx, "qemu/200");
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_TRUE(md->GuestAgentEnabled);
  // A VM without a bios key reports seabios. An agent value is enabled when its first field is 1,
  // even with options after it.
  EXPECT_EQ(md->FirmwareType, "seabios");
  EXPECT_EQ(md->BootOrder, (std::vector<std::string>{"scsi0", "net0"}));
  EXPECT_EQ(md->RawConfiguration.at("cores"), "2");
  EXPECT_EQ(md->RawConfiguration.at("numa"), "0");
  ASSERT_EQ(md->NetworkInterfaces.size(), 1u);
  EXPECT_EQ(md->NetworkInterfaces[0].VLANTag, 20);
  EXPECT_EQ(p->GetVMMetaData(ctx, "qemu/1000")->FirmwareType, "");  // present though empty
  EXPECT_FALSE(p->GetVMMetaData(ctx, "qemu/1000")->GuestAgentEnabled);
  EXPECT_EQ(p->GetVMMetaData(ctx, "lxc/300")->FirmwareType, "");
  EXPECT_EQ(p->GetVMMetaData(ctx, "qemu/900")->RawConfiguration.at("name"), "tmpl");  // templates can be located

  // The CD-ROM is left out, leaving scsi0 and scsi1; 1T is 1 << 40 bytes.
  auto disks = p->GetVMDisks(ctx, "qemu/200");
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[1].Identifier, "scsi1");
  EXPECT_TRUE((*disks)[1].ExcludedFromBackup);
  EXPECT_EQ((*disks)[1].SizeBytes, 1LL << 40);
  EXPECT_EQ(p->GetVMDisks(ctx, "lxc/300")->at(0).Identifier, "rootfs");

  // An unknown guest yields an error that wraps ErrGuestNotFound and names the identifier.
  auto missing = p->GetVMDisks(ctx, "qemu/555");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(providers::ErrGuestNotFound));
  EXPECT_EQ(missing.error().Message(), "der gast wurde auf der plattform nicht gefunden: qemu/555");
}

TEST(ProviderDiscovery, ConnectNamesARejectedToken) {
  // The fake expects kSecret, so "other" makes every request answer 401.
  FakeProxmox fake(kTokenID, "other");
  auto p = MakeProvider(fake);
  auto st = p->Connect(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("proxmox wies das api-token ab; prüfen Sie Kennung, Geheimnis und die "
                                               "Rechte des Tokens: proxmox meldete 401 für /version"))
      << st.error().Message();
  // The wrapped API error, with its status code, stays reachable under the explanatory message.
  EXPECT_EQ(AsAPIError(st.error())->StatusCode, 401);
}

TEST(ProviderDiscovery, CacheAsksForGuestListAndEachConfigurationOnce) {
  FakeProxmox fake(kTokenID, kSecret);
  fake.AddNode({"pve1", "online", 4, 1});
  // 200 guests, odd i as qemu and even i as lxc, all on one node.
  for (int i = 1; i <= 200; ++i) {
    fake.AddGuest({i % 2 ? "qemu" : "lxc", 100 + i, "pve1", "g" + std::to_string(i), "running", "1", "1", "", 0,
                   R"({"scsi0":"local:vm-disk,size=1G","agent":"1"})"});
  }
  auto plain = MakeProvider(fake);
  auto cached = MakeProvider(fake);
  cached->EnableDiscoveryCache();
  auto ctx = Context::Background();
  std::vector<std::string> results[2];
  int calls[2];
  for (int k = 0; k < 2; ++k) {
    auto& p = k == 0 ? plain : cached;
    // Each pass counts only its own requests to the shared fake.
    fake.ResetCalls();
    ASSERT_TRUE(p->ListHosts(ctx, ""));
    auto guests = p->ListVMs(ctx, "");
    ASSERT_TRUE(guests);
    // The uncached provider reads a sample; the cached one the whole cluster.
    size_t n = k == 0 ? 20 : guests->size();
    for (size_t i = 0; i < n; ++i) {
      const auto& g = (*guests)[i];
      auto disks = p->GetVMDisks(ctx, g.Identifier);
      auto md = p->GetVMMetaData(ctx, g.Identifier);
      ASSERT_TRUE(disks && md);
      results[k].push_back(g.Identifier + " " + std::to_string(disks->size()) + " " + md->FirmwareType);
    }
    calls[k] = fake.CallCount();
  }
  ASSERT_EQ(results[1].size(), 200u);
  EXPECT_EQ(results[0], std::vector<std::string>(results[1].begin(), results[1].begin() + 20));
  // Two requests cover the host and guest lists. Without a cache, each guest is located and its
  // configuration fetched once for GetVMDisks and again for GetVMMetaData: 20 × 4 + 2 = 82.
  EXPECT_EQ(calls[0], 2 + 20 * 4);  // locate and configuration twice per guest
  // With the cache, the resource list is fetched once and each configuration once, so at most 200
  // + 2 = 202 requests for ten times the guests.
  EXPECT_LE(calls[1], 2 + 200 * 1);  // one configuration per guest
  // Each provider reuses a single kept-alive connection for all its requests.
  EXPECT_EQ(fake.Connections(), 2);  // one kept-alive connection per provider
}

}  // namespace
}  // namespace vantrel::proxmox
