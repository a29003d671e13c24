// The cluster routes over real HTTP: the router with its middleware and the identity wrappers, a
// real database, and a fake Proxmox VE cluster behind the registered endpoint.
#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "httpapi/router.h"
#include "httpserver/test_fixture.h"
#include "hypervisor/store.h"
#include "hypervisor/store_json.h"
#include "testing/fake_proxmox.h"

namespace vantrel::httpapi {
namespace {

namespace testing = httpserver::testing;

using testing::BuildRequest;
using testing::Client;
using testing::Response;

// This token id and secret are accepted by the fake cluster and sent by RegisterBody. The secret
// also serves as a marker that the test searches for in answers and in the stored ciphertext.
constexpr const char* kTokenID = "root@pam!vantrel";
constexpr const char* kSecret = "c0ffee-secret";

class HypervisorApiTest : public auth::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = *hypervisor::NewStore(pool_, secrets_);
    // The client's wait ignores the duration and returns at once, reporting true unless the
    // context is done, so provider retries do not sleep during tests.
    store_->adjustProviderOptions = [](proxmox::ProviderOptions& o) {
      o.ClientOptions.Wait = [](const Context& ctx, Duration) { return !ctx.Done(); };
    };
    fake_ = std::make_unique<vantrel::testing::FakeProxmox>(kTokenID, kSecret);
    fake_->AddNode({"pve1", "online", 4, 8LL << 30});
    // The qemu guest has a sized scsi0 disk and an scsi1 disk marked backup=0. The discovery test
    // traces this into disk_count 1 and excluded_disk_count 1.
    fake_->AddGuest({"qemu", 100, "pve1", "web", "running", "2", "1024", "", 0,
                     R"({"scsi0":"local:vm-100-disk-0,size=8G","scsi1":"local:d1,backup=0"})"});
    fake_->AddGuest({"lxc", 200, "pve1", "ct", "running", "1", "512", "", 0, R"({"rootfs":"local:s,size=2G"})"});

    RouterDependencies deps;
    deps.Config.HTTP = testing::TestHTTPConfig();
    deps.Logger = logging::New(log_, "vantrel-api", "info", "json");
    deps.AuthService = service_;
    deps.AuthRepository = repo_;
    deps.AuditRecorder = recorder_;
    deps.HypervisorStore = store_;
    deps.HypervisorService = std::make_shared<hypervisor::Service>(store_, recorder_, deps.Logger);
    // The router runs behind a real listening server with the test HTTP configuration, so requests
    // pass through the full middleware chain.
    server_ = std::make_unique<testing::RunningServer>(NewRouter(deps), deps.Logger, deps.Config.HTTP);
    // The infrastructure administrator's token is the default used by Call, and the viewer's token
    // is used where read access or a refusal is under test.
    CreateAccount("infra", {"infrastructure_administrator"});
    CreateAccount("viewer", {"viewer"});
    admin_ = Token("infra");
    viewer_ = Token("viewer");
  }
  // Stops the server first, with its result discarded, then drops the fake cluster, and only then
  // tears down the base fixture.
  void TearDown() override {
    if (server_) (void)server_->Stop();
    server_.reset();
    fake_.reset();
    AuthTest::TearDown();
  }

  // Logs in through the service directly, not through the HTTP route, using the fixture's test
  // password and request context. It yields "" after recording a failed login.
  std::string Token(const std::string& user) {
    auto r = service_->Login(ctx_, user, auth::kTestPassword, rc_);
    EXPECT_TRUE(r && r->Tokens) << (r ? "" : r.error().Message());
    return r && r->Tokens ? r->Tokens->AccessToken : "";
  }

  // An empty token means the administrator's token, so every call carries a bearer token.
  // Content-Type is sent only with a body, and a transport failure yields a default Response after
  // it has been recorded.
  Response Call(std::string_view method, const std::string& target, const std::string& body = "",
                const std::string& token = "") {
    Client c(server_->Address());
    std::vector<std::string> headers = {"Authorization: Bearer " + (token.empty() ? admin_ : token),
                                        "User-Agent: hypervisor-test"};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto res = c.Do(BuildRequest(method, target, headers, body));
    EXPECT_TRUE(res.has_value());
    return res.value_or(Response{});
  }

  static json::Value Body(const Response& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v.value_or(json::Value());
  }
  // Returns "<key>" when the key is absent or not a string, so a mismatch shows up as a failed
  // comparison naming the key.
  static std::string Str(const json::Value& v, std::string_view key) {
    const json::Value* x = v.Find(key);
    return x != nullptr && x->kind() == json::Value::Kind::kString ? x->AsString() : "<" + std::string(key) + ">";
  }
  static std::string ErrorMessage(const Response& r) { return Str(*Body(r).Find("error"), "message"); }

  // The doubled braces in the format string are literal JSON braces. The extra text is spliced in
  // before the closing brace, so callers pass a leading comma, as in ,"password":"x". The fake's
  // URL and TLS fingerprint make the endpoint reachable.
  std::string RegisterBody(const std::string& name, const std::string& extra = "") const {
    return fmt::format(R"({{"name":"{}","api_endpoint":"{}","api_token_id":"{}","api_token_secret":"{}",
        "tls_fingerprint":"{}","backup_storage_id":"backup","archive_transport":"local",
        "archive_mount_roots":{{"backup":"/mnt/backup"}}{}}})",
                       name, fake_->BaseURL(), kTokenID, kSecret, fake_->Fingerprint(), extra);
  }

  // Expects 201 and returns the new cluster's id taken from data.id.
  std::string Register(const std::string& name) {
    Response r = Call("POST", "/api/v1/proxmox/clusters", RegisterBody(name));
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(*Body(r).Find("data"), "id");
  }

  std::shared_ptr<hypervisor::Store> store_;
  std::unique_ptr<vantrel::testing::FakeProxmox> fake_;
  std::unique_ptr<testing::RunningServer> server_;
  std::string admin_;
  std::string viewer_;
};

TEST_F(HypervisorApiTest, RegistrationKeepsSecretsOutOfAnswersAndAudits) {
  Response created = Call("POST", "/api/v1/proxmox/clusters", RegisterBody("verbund-a"));
  ASSERT_EQ(created.status, 201) << created.body;
  // Neither the secret's value nor the field name carrying it may appear in the answer.
  EXPECT_EQ(created.body.find(kSecret), std::string::npos);
  EXPECT_EQ(created.body.find("api_token_secret"), std::string::npos);
  json::Value data = *Body(created).Find("data");
  EXPECT_EQ(Str(data, "status"), "unknown");
  EXPECT_EQ(data.Find("keep_archive_on_node")->AsBool(), false);
  EXPECT_EQ(CountEvents("HYPERVISOR_CLUSTER_CREATED"), 1);
  auto details = Scalar<std::string>("SELECT details::text FROM audit_events WHERE action = 'HYPERVISOR_CLUSTER_CREATED'");
  auto parsed = *json::Parse(details);
  // The creation event's details hold exactly three keys, one of them archive_transport, and none
  // of them carries the secret.
  EXPECT_EQ(parsed.AsObject().size(), 3u);
  EXPECT_EQ(Str(parsed, "archive_transport"), "local");
  // position() finds the secret's bytes anywhere inside the stored ciphertext, so a count of 0
  // shows the token is not stored in plain form.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM proxmox_clusters WHERE position($1::bytea in api_token_ciphertext) > 0",
                            std::string(kSecret)),
            0);

  // A second registration under the same name, a blank name " ", an unknown "password" field and a
  // viewer's attempt are each refused, with 422, 422, 400 and 403 in that order.
  Response dup = Call("POST", "/api/v1/proxmox/clusters", RegisterBody("verbund-a"));
  EXPECT_EQ(dup.status, 422);
  EXPECT_TRUE(ErrorMessage(dup).starts_with("der verbund liess sich nicht anlegen: ")) << dup.body;
  Response blank = Call("POST", "/api/v1/proxmox/clusters", RegisterBody(" "));
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(ErrorMessage(blank), "der verbund braucht einen namen");
  Response extra = Call("POST", "/api/v1/proxmox/clusters", RegisterBody("b", R"(,"password":"x")"));
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/proxmox/clusters", RegisterBody("c"), viewer_).status, 403);

  Response list = Call("GET", "/api/v1/proxmox/clusters", "", viewer_);
  ASSERT_EQ(list.status, 200);
  // The viewer may list clusters. Only one exists, because none of the refused attempts created
  // anything.
  EXPECT_EQ(Body(list).Find("data")->AsArray().size(), 1u);
  EXPECT_EQ(Body(list).Find("meta")->AsObject().size(), 1u);  // only the request id: not paged
}

TEST_F(HypervisorApiTest, ConnectionTestReportsRefusedTokenAsAnswer) {
  std::string id = Register("verbund-a");
  // After the fake rotates its secret, the stored token is refused. The test route still answers
  // 200 and reports the refusal in the body as status "unauthorized".
  fake_->SetTokenSecret("rotated");
  Response r = Call("POST", "/api/v1/proxmox/clusters/" + id + "/test");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value data = *Body(r).Find("data");
  EXPECT_EQ(Str(data, "status"), "unauthorized");
  EXPECT_FALSE(data.Find("reachable")->AsBool());
  EXPECT_TRUE(Str(data, "error").starts_with("proxmox wies das api-token ab")) << r.body;
  auto stored = Call("GET", "/api/v1/proxmox/clusters/" + id);
  // The reported error is also persisted as the cluster's last_error.
  EXPECT_EQ(Str(*Body(stored).Find("data"), "last_error"), Str(data, "error"));

  // With the original secret restored the cluster is reachable again, and the answer carries no
  // error key at all.
  fake_->SetTokenSecret(kSecret);
  data = *Body(Call("POST", "/api/v1/proxmox/clusters/" + id + "/test")).Find("data");
  EXPECT_EQ(Str(data, "status"), "reachable");
  EXPECT_TRUE(data.Find("reachable")->AsBool());
  EXPECT_EQ(data.Find("error"), nullptr);

  // A well-formed but unknown id gives 404, while an id that is not a UUID gives 400, each with
  // its own message.
  std::string unknown = UUID::MustNewRandom().String();
  Response nf = Call("POST", "/api/v1/proxmox/clusters/" + unknown + "/test");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(ErrorMessage(nf), "Der Verbund wurde nicht gefunden.");
  Response bad = Call("GET", "/api/v1/proxmox/clusters/not-a-uuid");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorMessage(bad), "Die Kennung des Verbunds ist ungültig.");
}

TEST_F(HypervisorApiTest, DiscoveryAndInventoryLists) {
  std::string id = Register("verbund-a");
  Response d = Call("POST", "/api/v1/proxmox/clusters/" + id + "/discover");
  ASSERT_EQ(d.status, 200) << d.body;
  json::Value result = *Body(d).Find("data");
  // NumberText compares the number's text form: one host and two guests, matching the fake's
  // single node and its two guests.
  EXPECT_EQ(result.Find("hosts_found")->NumberText(), "1");
  EXPECT_EQ(result.Find("guests_found")->NumberText(), "2");
  EXPECT_EQ(result.Find("warnings"), nullptr);

  Response hosts = Call("GET", "/api/v1/proxmox/clusters/" + id + "/hosts", "", viewer_);
  ASSERT_EQ(hosts.status, 200);
  EXPECT_EQ(Str(Body(hosts).Find("data")->AsArray()[0], "node_name"), "pve1");
  Response vms = Call("GET", "/api/v1/proxmox/clusters/" + id + "/vms");
  auto list = Body(vms).Find("data")->AsArray();
  ASSERT_EQ(list.size(), 2u);
  // The test expects the container "ct" first and the qemu guest second in this list.
  EXPECT_EQ(Str(list[0], "name"), "ct");
  // Of the qemu guest's two disks, scsi1 carries backup=0, so one is counted as a disk and one as
  // excluded.
  EXPECT_EQ(list[1].Find("disk_count")->NumberText(), "1");
  EXPECT_EQ(list[1].Find("excluded_disk_count")->NumberText(), "1");
  std::string vmID = Str(list[1], "id");
  EXPECT_EQ(Call("GET", "/api/v1/proxmox/vms/" + vmID).status, 200);
  EXPECT_EQ(ErrorMessage(Call("GET", "/api/v1/proxmox/vms/" + UUID::MustNewRandom().String())),
            "Der Gast wurde im Bestand nicht gefunden.");
  EXPECT_EQ(ErrorMessage(Call("GET", "/api/v1/proxmox/vms/x")), "Die Kennung des Gasts ist ungültig.");
  // An empty cluster_id applies no filter and returns both guests. A malformed one gives 400, and
  // an unknown UUID gives an empty list rather than 404, as do that cluster's hosts.
  EXPECT_EQ(Body(Call("GET", "/api/v1/virtual-machines?cluster_id=")).Find("data")->AsArray().size(), 2u);
  EXPECT_EQ(Call("GET", "/api/v1/virtual-machines?cluster_id=nope").status, 400);
  std::string other = UUID::MustNewRandom().String();
  EXPECT_TRUE(Body(Call("GET", "/api/v1/virtual-machines?cluster_id=" + other)).Find("data")->AsArray().empty());
  EXPECT_TRUE(Body(Call("GET", "/api/v1/proxmox/clusters/" + other + "/hosts")).Find("data")->AsArray().empty());

  // A guest removed in the cluster is marked missing, and cleared when it returns.
  fake_->RemoveGuest("lxc", 200);
  result = *Body(Call("POST", "/api/v1/proxmox/clusters/" + id + "/discover")).Find("data");
  // The removed container is counted as missing and keeps its row, now with missing_since set.
  EXPECT_EQ(result.Find("guests_missing")->NumberText(), "1");
  list = Body(Call("GET", "/api/v1/proxmox/clusters/" + id + "/vms")).Find("data")->AsArray();
  EXPECT_NE(list[0].Find("missing_since"), nullptr);
  // Adding the container back, even with an empty config, and running discovery again clears
  // missing_since.
  fake_->AddGuest({"lxc", 200, "pve1", "ct", "running", "1", "512", "", 0, "{}"});
  Call("POST", "/api/v1/proxmox/clusters/" + id + "/discover");
  list = Body(Call("GET", "/api/v1/proxmox/clusters/" + id + "/vms")).Find("data")->AsArray();
  EXPECT_EQ(list[0].Find("missing_since"), nullptr);

  // An unreachable cluster: 503 with the cause; an unknown one: 404.
  fake_.reset();
  // With the fake gone, the endpoint cannot be reached, and discovery answers 503 with the
  // connection cause appended to its message.
  Response down = Call("POST", "/api/v1/proxmox/clusters/" + id + "/discover");
  EXPECT_EQ(down.status, 503);
  EXPECT_TRUE(ErrorMessage(down).starts_with("Die Bestandsaufnahme schlug fehl: die verbindung zu proxmox kam nicht zustande"))
      << down.body;
  EXPECT_EQ(Call("POST", "/api/v1/proxmox/clusters/" + other + "/discover").status, 404);
}

TEST_F(HypervisorApiTest, RemovalRefusedWhileJobSourcesNameTheCluster) {
  std::string id = Register("verbund-a");
  // A manual job with two sources naming this cluster blocks the removal.
  Exec("INSERT INTO backup_jobs (id, name, schedule_type) VALUES ('11111111-1111-1111-1111-111111111111', 'j', 'manual')");
  for (const char* guest : {"qemu/100", "lxc/200"}) {
    Exec("INSERT INTO backup_job_sources (job_id, source_type, source_id, cluster_id) VALUES "
         "('11111111-1111-1111-1111-111111111111', 'proxmox_vm', $1, $2::uuid)",
         std::string(guest), id);
  }
  Response refused = Call("DELETE", "/api/v1/proxmox/clusters/" + id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Str(*Body(refused).Find("error"), "code"), "CONFLICT");
  // The conflict message states how many sources still refer to the cluster, here 2.
  EXPECT_EQ(ErrorMessage(refused), "auf diesen verbund verweisen noch sicherungsquellen (2 quelle(n))");
  EXPECT_EQ(Call("DELETE", "/api/v1/proxmox/clusters/" + UUID::MustNewRandom().String()).status, 404);

  Exec("DELETE FROM backup_job_sources");
  // Once the sources are deleted, removal answers 200 with {"deleted":true}, records one deletion
  // event, and the cluster then reads as 404.
  Response deleted = Call("DELETE", "/api/v1/proxmox/clusters/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_NE(deleted.body.find(R"("data":{"deleted":true})"), std::string::npos) << deleted.body;
  EXPECT_EQ(CountEvents("HYPERVISOR_CLUSTER_DELETED"), 1);
  EXPECT_EQ(Call("GET", "/api/v1/proxmox/clusters/" + id).status, 404);
}

}  // namespace
}  // namespace vantrel::httpapi
