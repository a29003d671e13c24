/*
 * Database-backed tests of the alert Store, run on the real schema through the AlertingTest
 * fixture. They check that one fingerprint gives one unresolved alert, even under concurrent
 * raises. They also cover how severity, status and notes change through raising, acknowledging and
 * resolving; how lists and summaries order and page; what pruning removes; and how channels keep
 * secrets encrypted and count deliveries. Each test seeds rows through Raise, User and the
 * fixture's Scalar and Exec helpers, then reads results back both through the Store and with
 * direct SQL.
 */
#include <thread>

#include "alerting/test_fixture.h"
#include "alerting/model_json.h"
#include "database/errors.h"

namespace vantrel::alerting {
namespace {

class StoreTest : public AlertingTest {
 protected:
  // Each call uses a fresh random entity ID, so only the fingerprint ties calls together. The
  // title is built from the message, which lets a test tell the first title from a later message.
  // On failure it records a non-fatal expectation and returns a default pair, so the test keeps
  // running.
  std::pair<Alert, bool> Raise(const std::string& fingerprint, const std::string& severity,
                               const std::string& message = "m", const std::string& rule = "backup_failure") {
    auto r = store_->RaiseFinding(ctx_, rule, severity, fingerprint, "Titel " + message, message, "backup_job",
                                  UUID::MustNewRandom(), "auftrag", Details{{"n", json::Value(message)}});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(std::pair<Alert, bool>{});
  }
  // Inserts a user to act as acknowledging or resolving actor and returns its generated ID; a
  // second actor in one test is inserted by hand under another name.
  UUID User() { return Scalar<UUID>("INSERT INTO users (username, password_hash) VALUES ('u', 'x') RETURNING id"); }
};

// Three raises on one fingerprint: only the first inserts and the next two update that row. The
// count ends at 3, the title stays "Titel eins" from the first raise, message and details take
// "drei" from the last, and the table holds one row.
TEST_F(StoreTest, OneCauseGivesOneAlertCountedWithTheFirstTitleAndTheLatestMessage) {
  auto [first, firstNew] = Raise("backup_failure:a", "warning", "eins");
  auto [second, secondNew] = Raise("backup_failure:a", "warning", "zwei");
  auto [third, thirdNew] = Raise("backup_failure:a", "warning", "drei");
  EXPECT_TRUE(firstNew);
  EXPECT_FALSE(secondNew);
  EXPECT_FALSE(thirdNew);
  EXPECT_EQ(third.ID, first.ID);
  EXPECT_EQ(third.OccurrenceCount, 3);
  EXPECT_EQ(third.Title, "Titel eins");
  EXPECT_EQ(third.Message, "drei");
  EXPECT_EQ(third.DetailValues.at("n"), json::Value("drei"));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts"), 1);
}

// Each case stores one severity, then raises another on the same fingerprint and expects the
// stored one replaced only by a higher one; the fourth case shows a raised warning does not
// replace a stored information.
TEST_F(StoreTest, SeverityRisesAndNeverFalls) {
  struct Case {
    std::string stored, raised, want;
  };
  for (const Case& c : std::vector<Case>{{"warning", "critical", "critical"},
                                         {"critical", "warning", "critical"},
                                         {"warning", "high", "high"},
                                         {"information", "warning", "information"},
                                         {"high", "information", "high"}}) {
    // One fingerprint per case, e.g. "rule:warning-critical", so no case counts on another case's
    // alert.
    std::string fp = "rule:" + c.stored + "-" + c.raised;
    Raise(fp, c.stored);
    EXPECT_EQ(Raise(fp, c.raised).first.Severity, c.want) << c.stored << " -> " << c.raised;
  }
}

// Six threads raise the same fingerprint at once; the test expects exactly one call to report an
// insert and all six to be counted on that single row.
TEST_F(StoreTest, ConcurrentRaisesOfOneCauseEndInOneAlertReportedNewOnce) {
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = store_->RaiseFinding(ctx_, "agent_offline", "high", "agent_offline:x", "t", "m", "agent", std::nullopt,
                                    "", Details{});
      // ASSERT only returns from the lambda, so a failing thread stops without counting while the
      // others go on.
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // Atomic because all six threads may increment it at the same time.
      if (r->second) ++fresh;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 1);
  // With one row in the table, the unqualified SELECT reads that alert's count.
  EXPECT_EQ(Scalar<int64_t>("SELECT occurrence_count FROM alerts"), 6);
}

TEST_F(StoreTest, AcknowledgedAlertKeepsCountingResolvesWhenItsCauseVanishesAndComesBackAsANewAlert) {
  UUID user = User();
  auto [alert, isNew] = Raise("backup_failure:a", "high");
  Raise("backup_failure:b", "high");
  Raise("agent_offline:c", "high", "m", "agent_offline");
  // An empty note is stored as NULL but read back as an empty string, as the next two checks show.
  auto ack = store_->AcknowledgeAlert(ctx_, "", alert.ID, user);
  ASSERT_TRUE(ack.has_value()) << ack.error().Message();
  EXPECT_EQ(ack->AcknowledgementNote, "");
  EXPECT_TRUE(Scalar<bool>("SELECT acknowledgement_note IS NULL FROM alerts WHERE id = $1", alert.ID));
  // An acknowledged alert is still unresolved, so a new raise counts on it and leaves its status
  // acknowledged.
  auto again = Raise("backup_failure:a", "high");
  EXPECT_EQ(again.first.Status, "acknowledged");
  EXPECT_EQ(again.first.OccurrenceCount, 2);

  // Only "backup_failure:b" is still reported, so of the rule's two unresolved alerts just "a" is
  // resolved; the agent_offline alert belongs to another rule and is untouched.
  auto resolved = store_->ResolveVanishedFindings(ctx_, "backup_failure", {"backup_failure:b"});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  EXPECT_EQ(*resolved, 1);
  auto gone = store_->GetAlert(ctx_, alert.ID);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->Status, "resolved");
  // Resolution by vanishing writes this fixed note and leaves the actor empty.
  EXPECT_EQ(gone->ResolutionNote, "Die Ursache besteht nicht mehr.");
  EXPECT_FALSE(gone->ResolvedBy.has_value());

  // An empty list resolves every unresolved alert of that rule and none of another.
  EXPECT_EQ(store_->ResolveVanishedFindings(ctx_, "backup_failure", {}).value_or(-1), 1);
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM alerts WHERE rule_name = 'agent_offline'"), "open");

  // With "a" resolved, the same fingerprint inserts a new alert with a new ID instead of counting
  // on the old one.
  auto back = Raise("backup_failure:a", "high");
  EXPECT_TRUE(back.second);
  EXPECT_NE(back.first.ID, alert.ID);
}

TEST_F(StoreTest, AcknowledgeAndResolveOnlyFromTheirStatesAndUnknownIdsAreConflicts) {
  UUID user = User();
  auto alert = Raise("r:1", "high").first;
  ASSERT_TRUE(store_->AcknowledgeAlert(ctx_, "schaue ich mir an", alert.ID, user).has_value());
  // A second acknowledge fails because the alert is no longer open.
  auto twice = store_->AcknowledgeAlert(ctx_, "", alert.ID, user);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(ErrAlertAlreadyClosed));
  auto resolved = store_->ResolveAlert(ctx_, "erledigt", alert.ID, user);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  EXPECT_EQ(resolved->ResolvedBy, user);
  EXPECT_EQ(resolved->ResolutionNote, "erledigt");
  // A resolved alert cannot be resolved again.
  EXPECT_TRUE(store_->ResolveAlert(ctx_, "", alert.ID, user).error().Is(ErrAlertAlreadyClosed));
  UUID unknown = UUID::MustNewRandom();
  // An unknown ID gives the same conflict error as a closed alert for acknowledge and resolve,
  // while GetAlert tells it apart as not found.
  EXPECT_TRUE(store_->AcknowledgeAlert(ctx_, "", unknown, user).error().Is(ErrAlertAlreadyClosed));
  EXPECT_TRUE(store_->ResolveAlert(ctx_, "", unknown, user).error().Is(ErrAlertAlreadyClosed));
  EXPECT_TRUE(store_->GetAlert(ctx_, unknown).error().Is(ErrAlertNotFound));

  // Deleting a user who resolved (but never acknowledged) an alert keeps it, without the actor.
  UUID other = Scalar<UUID>("INSERT INTO users (username, password_hash) VALUES ('v', 'x') RETURNING id");
  auto second = Raise("r:2", "high").first;
  ASSERT_TRUE(store_->ResolveAlert(ctx_, "", second.ID, other).has_value());
  // The delete goes straight to the table, bypassing the Store, so only the database's handling of
  // the user reference decides what becomes of the alert.
  Exec("DELETE FROM users WHERE id = $1", other);
  auto kept = store_->GetAlert(ctx_, second.ID);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->ResolvedBy.has_value());
}

TEST_F(StoreTest, ListPutsOpenBeforeAcknowledgedThenSeverityThenNewestAndPages) {
  UUID user = User();
  // Acknowledged, so it must sort after every open alert despite being critical.
  auto critAck = Raise("r:crit-ack", "critical").first;
  ASSERT_TRUE(store_->AcknowledgeAlert(ctx_, "", critAck.ID, user).has_value());
  Raise("r:high", "high");
  Raise("r:warn", "warning");
  Raise("r:crit", "critical");
  // Page size 0 lies outside 1..200 and falls back to 50, so page 1 holds all four alerts.
  auto page = store_->ListAlerts(ctx_, "", "", false, 1, 0);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  std::vector<std::string> order;
  for (const auto& a : page->Alerts) order.push_back(a.Fingerprint);
  // Open alerts by severity (critical, high, warning), then the acknowledged critical one.
  EXPECT_EQ(order, (std::vector<std::string>{"r:crit", "r:high", "r:warn", "r:crit-ack"}));
  EXPECT_EQ(page->PageSize, 50);
  EXPECT_EQ(page->Total, 4);

  // Page 2 of size 3 skips the first three alerts and leaves the fourth; Total still counts all
  // four.
  auto second = store_->ListAlerts(ctx_, "", "", false, 2, 3);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->Alerts.size(), 1u);
  EXPECT_EQ(second->Total, 4);
  // Page 9 of size 3 starts far past the fourth row; the test expects no rows and a total of zero
  // in that case.
  auto past = store_->ListAlerts(ctx_, "", "", false, 9, 3);
  EXPECT_TRUE(past->Alerts.empty());
  EXPECT_EQ(past->Total, 0);
  // 201 is one past the allowed maximum and also falls back to 50.
  EXPECT_EQ(store_->ListAlerts(ctx_, "", "", false, 1, 201)->PageSize, 50);
  // Filters combine: open and critical leave only "r:crit".
  EXPECT_EQ(store_->ListAlerts(ctx_, "open", "critical", false, 1, 50)->Total, 1);
  // After resolving the acknowledged alert, onlyActive leaves the three open ones.
  ASSERT_TRUE(store_->ResolveAlert(ctx_, "", critAck.ID, user).has_value());
  EXPECT_EQ(store_->ListAlerts(ctx_, "", "", true, 1, 50)->Total, 3);

  // Summary counts three open, none acknowledged, one critical and one high (the resolved critical
  // no longer counts) and one resolution within the last day.
  auto summary = store_->Summary(ctx_);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->OpenCount, 3);
  EXPECT_EQ(summary->AcknowledgedCount, 0);
  EXPECT_EQ(summary->CriticalCount, 1);
  EXPECT_EQ(summary->HighCount, 1);
  EXPECT_EQ(summary->ResolvedLastDay, 1);
}

TEST_F(StoreTest, PruneDeletesOnlyResolvedAlertsPastTheRetentionWithTheirDeliveries) {
  auto old = Raise("r:old", "high").first;
  auto recent = Raise("r:recent", "high").first;
  Raise("r:open", "high");
  // No secret, so a null secret store is accepted; the channel exists only to give the old alert a
  // delivery row.
  auto channel = store_->CreateChannel(ctx_, nullptr, "k", "webhook", "", json::Value(json::Value::Object{}), "", {});
  ASSERT_TRUE(channel.has_value());
  ASSERT_TRUE(store_->RecordDelivery(ctx_, std::nullopt, old.ID, channel->ID).has_value());
  // Resolution times are set by SQL so they lie 40 and 2 days back.
  Exec("UPDATE alerts SET status = 'resolved', resolved_at = now() - interval '40 days' WHERE id = $1", old.ID);
  Exec("UPDATE alerts SET status = 'resolved', resolved_at = now() - interval '2 days' WHERE id = $1", recent.ID);
  // 720 hours is 30 days. The 40-day-old resolution is past it and pruned with its delivery; the
  // 2-day-old one and the open alert stay.
  EXPECT_EQ(store_->PruneResolvedAlerts(ctx_, std::chrono::hours(720)).value_or(-1), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts"), 2);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_deliveries"), 0);
}

TEST_F(StoreTest, ChannelsKeepTheirSecretEncryptedAndNeverShowIt) {
  json::Value config = json::Parse(R"({"url":"https://hook.vantrel.test/x"})").value();
  // No secret and no secret store is allowed; an empty minimum severity comes back as "high".
  auto plain = store_->CreateChannel(ctx_, nullptr, "ohne", "webhook", "", config, "", {});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->MinimumSeverity, "high");
  // A channel without a secret loads an empty string even with a null store; the "x" default would
  // only show up on failure.
  EXPECT_EQ(store_->LoadChannelSecret(ctx_, nullptr, plain->ID).value_or("x"), "");

  // With a secret the store must be given; the count searches the ciphertext column for the
  // plaintext bytes and expects no match.
  auto sealed = store_->CreateChannel(ctx_, secrets_.get(), "mit", "webhook", "warning", config, "Sehr-Geheim-42", {});
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_channels WHERE "
                            "position(convert_to('Sehr-Geheim-42', 'UTF8') in credentials_ciphertext) > 0"),
            0);
  EXPECT_EQ(store_->LoadChannelSecret(ctx_, secrets_.get(), sealed->ID).value_or(""), "Sehr-Geheim-42");
  // Reading an encrypted secret without a store fails rather than returning anything.
  auto noStore = store_->LoadChannelSecret(ctx_, nullptr, sealed->ID);
  ASSERT_FALSE(noStore.has_value());
  EXPECT_EQ(noStore.error().Message(), "ohne verschluesselung laesst sich das zugangsgeheimnis nicht lesen");
  // A secret store holding another key cannot open the secret.
  auto otherKey = crypto::NewLocalSecretStore({{"v2", std::string(32, 'z')}}, "v2").value();
  EXPECT_FALSE(store_->LoadChannelSecret(ctx_, otherKey.get(), sealed->ID).has_value());

  // The listed channels are encoded as JSON and searched for the secret's text and for
  // "credentials", so neither the secret nor its column reaches the output.
  json::Writer w;
  json::EncodeValue(w, store_->ListChannels(ctx_).value());
  std::string listed = std::move(w).Finish().value();
  EXPECT_EQ(listed.find("Geheim"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("credentials"), std::string::npos) << listed;

  // A secret without a store, an empty name and the type "Email" are each refused with their own
  // message; the type match is case-sensitive, since "email" is accepted later.
  auto refused = store_->CreateChannel(ctx_, nullptr, "x", "webhook", "", config, "geheim", {});
  EXPECT_EQ(refused.error().Message(), "ohne verschluesselung laesst sich kein zugangsgeheimnis ablegen");
  EXPECT_EQ(store_->CreateChannel(ctx_, nullptr, "", "webhook", "", config, "", {}).error().Message(),
            "der kanal braucht einen namen");
  EXPECT_EQ(store_->CreateChannel(ctx_, nullptr, "y", "Email", "", config, "", {}).error().Message(),
            "die kanalart \"Email\" ist unbekannt");
  // Reusing the name "ohne" hits a unique constraint, and the error keeps its unique-violation
  // kind under the wrapping message.
  auto duplicate = store_->CreateChannel(ctx_, nullptr, "ohne", "webhook", "", config, "", {});
  EXPECT_TRUE(database::IsUniqueViolation(duplicate.error()));
  EXPECT_TRUE(duplicate.error().Message().starts_with("der kanal konnte nicht angelegt werden: "));
  // "urgent" is not a known severity, so it is refused as a minimum.
  EXPECT_FALSE(store_->CreateChannel(ctx_, nullptr, "z", "webhook", "urgent", config, "", {}).has_value());
}

TEST_F(StoreTest, DeliveriesCountFailuresResetOnSuccessAndKeepOneSentRecord) {
  auto alert = Raise("r:1", "high").first;
  auto channel = store_->CreateChannel(ctx_, nullptr, "k", "email", "", json::Value(json::Value::Object{}), "", {});
  ASSERT_TRUE(channel.has_value());
  // Three failures in a row raise the channel's counter to 3 and keep only the latest error text.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(store_->RecordDelivery(ctx_, Error("fehler " + std::to_string(i)), alert.ID, channel->ID).has_value());
  }
  auto failing = store_->GetChannel(ctx_, channel->ID).value();
  EXPECT_EQ(failing.ConsecutiveFailures, 3);
  EXPECT_EQ(failing.LastDeliveryError, "fehler 3");
  EXPECT_FALSE(store_->WasDelivered(ctx_, alert.ID, channel->ID).value());
  // Two successes: the first resets the counter and clears the error; the test then expects one
  // sent record beside the three failed ones.
  ASSERT_TRUE(store_->RecordDelivery(ctx_, std::nullopt, alert.ID, channel->ID).has_value());
  ASSERT_TRUE(store_->RecordDelivery(ctx_, std::nullopt, alert.ID, channel->ID).has_value());
  auto ok = store_->GetChannel(ctx_, channel->ID).value();
  EXPECT_EQ(ok.ConsecutiveFailures, 0);
  EXPECT_EQ(ok.LastDeliveryError, "");
  EXPECT_TRUE(ok.LastDeliveryAt.has_value());
  EXPECT_TRUE(store_->WasDelivered(ctx_, alert.ID, channel->ID).value());
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_deliveries WHERE status = 'sent'"), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_deliveries WHERE status = 'failed'"), 3);

  // Deleting the channel removes its deliveries but not the alert; a second delete reports not
  // found.
  ASSERT_TRUE(store_->DeleteChannel(ctx_, channel->ID).has_value());
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_deliveries"), 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts"), 1);
  EXPECT_TRUE(store_->DeleteChannel(ctx_, channel->ID).error().Is(ErrChannelNotFound));
}

TEST_F(StoreTest, EnabledChannelsForASeverityAreThoseItsRankReachesByName) {
  json::Value none(json::Value::Object{});
  // Names sort alphabetically in the reverse of creation order, so the result's order proves
  // sorting by name rather than by insertion.
  for (auto [name, min] : std::vector<std::pair<std::string, std::string>>{
           {"d-info", "information"}, {"c-warn", "warning"}, {"b-high", "high"}, {"a-crit", "critical"}}) {
    ASSERT_TRUE(store_->CreateChannel(ctx_, nullptr, name, "webhook", min, none, "", {}).has_value());
  }
  auto names = [&](std::string_view severity) {
    std::vector<std::string> out;
    auto channels = store_->EnabledChannelsFor(ctx_, severity);
    EXPECT_TRUE(channels.has_value());
    for (const auto& c : channels.value_or(std::vector<Channel>{})) out.push_back(c.Name);
    return out;
  };
  // Critical reaches every minimum; warning reaches only the warning and information minimums; an
  // unknown severity reaches none.
  EXPECT_EQ(names("critical"), (std::vector<std::string>{"a-crit", "b-high", "c-warn", "d-info"}));
  EXPECT_EQ(names("warning"), (std::vector<std::string>{"c-warn", "d-info"}));
  EXPECT_TRUE(names("laut").empty());
}

}  // namespace
}  // namespace vantrel::alerting
