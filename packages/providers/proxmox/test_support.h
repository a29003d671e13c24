// Shared helpers of the proxmox tests: a fake cluster and a provider connected to it.
#pragma once

#include <gtest/gtest.h>

#include "providers/proxmox/provider.h"
#include "testing/fake_proxmox.h"

namespace vantrel::proxmox::testsupport {

inline constexpr const char* kTokenID = "root@pam!vantrel";
inline constexpr const char* kSecret = "c0ffee-secret";

// Waits return at once (still ending with the context), so back-off and polling cost no time.
inline bool NoWait(const Context& ctx, Duration) { return !ctx.Done(); }

inline std::shared_ptr<Provider> MakeProvider(const testing::FakeProxmox& fake, std::string storage = "backup",
                                              bool keep = false) {
  ProviderOptions o;
  o.ClientOptions.BaseURL = fake.BaseURL();
  o.ClientOptions.APITokenID = kTokenID;
  o.ClientOptions.APITokenSecret = kSecret;
  o.ClientOptions.TLSFingerprintSHA256 = fake.Fingerprint();
  o.ClientOptions.Wait = NoWait;
  o.BackupStorageID = std::move(storage);
  o.KeepArchiveOnNode = keep;
  auto p = NewProvider(logging::Logger(), std::move(o));
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return *p;
}

}  // namespace vantrel::proxmox::testsupport
