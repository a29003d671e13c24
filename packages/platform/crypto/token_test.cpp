#include "crypto/token.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/random.h"
#include "crypto/password.h"
#include "crypto/secret_store.h"

namespace vantrel::crypto {
namespace {

TEST(TokenTest, TokenIsUrlSafeAndOnlyItsDigestIsFixed) {
  auto t = GenerateToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << *t;
  EXPECT_NE(*t, *GenerateToken());
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TokenTest, RecoveryCodesUseTheWholeAlphabetAndNothingElse) {
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = GenerateRecoveryCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 11u);
    EXPECT_EQ((*code)[5], '-') << *code;
    for (size_t j = 0; j < code->size(); ++j) {
      if (j == 5) continue;
      EXPECT_NE(alphabet.find((*code)[j]), std::string::npos) << *code;
      seen.insert((*code)[j]);
    }
  }
  EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(TokenTest, RandomSourceFailuresAreWrapped) {
  auto store = *NewLocalSecretStore({{"v1", std::string(32, 'k')}}, "v1");
  SetRandomSourceForTesting([](void*, size_t) -> Status { return Fail(Error("quelle versiegt")); });
  struct Case {
    std::function<std::optional<Error>()> call;
    std::string message;
  };
  auto err = [](auto r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> cases = {
      {[&] { return err(GenerateToken()); }, "es konnte kein sicheres token erzeugt werden: quelle versiegt"},
      {[&] { return err(GenerateRecoveryCode()); },
       "es konnte kein sicherer wiederherstellungscode erzeugt werden: quelle versiegt"},
      {[&] { return err(HashPassword("pw")); }, "es konnte kein sicheres salz erzeugt werden: quelle versiegt"},
      {[&] { return err(store->Encrypt("x")); }, "es konnte keine sichere nonce erzeugt werden: quelle versiegt"},
  };
  for (const auto& c : cases) {
    auto e = c.call();
    ASSERT_TRUE(e.has_value()) << c.message;
    EXPECT_EQ(e->Message(), c.message);
  }
  SetRandomSourceForTesting(nullptr);
}

}  // namespace
}  // namespace vantrel::crypto
