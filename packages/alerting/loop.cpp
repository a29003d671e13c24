/*
 * Runs the alerting schedule and carries each pass from rule results to stored alerts and
 * deliveries. NewLoop checks its two required parts and fills in defaults; Run passes once at
 * start, then sleeps on a steady clock until the next pass or the daily prune is due. A pass goes
 * evaluateOnce, then applyRuleResult per rule (raise each finding, deliver new alerts, resolve
 * vanished ones), then deliverAlert per enabled channel (check for a record, load the secret,
 * deliver, record). After each store call the context is checked so a shutdown stops the pass
 * without logging every cancelled statement; failures are logged, never returned.
 */
#include "alerting/loop.h"

#include <chrono>

namespace vantrel::alerting {
namespace {
// Pruning uses the same steady schedule as passes, once a day.
constexpr Duration kPruneInterval = std::chrono::hours(24);
// How long recording an interrupted delivery may take once the loop's own context has ended.
constexpr Duration kRecordAfterShutdown = std::chrono::seconds(5);

// The recorded text of a failed delivery; a context's own end is told in words of the loop.
Error deliveryError(const Error& err) {
  // Both fixed texts end up in the delivery record; any other error is recorded as it came.
  if (err.Is(ErrCanceled)) return Error("die zustellung wurde abgebrochen, weil der dienst beendet wird");
  if (err.Is(ErrDeadlineExceeded)) return Error("die zustellung wurde abgebrochen, weil sie zu lange dauerte");
  return err;
}
}  // namespace

Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store> store, std::shared_ptr<Evaluator> evaluator,
                                      std::shared_ptr<Deliverer> dispatcher,
                                      std::shared_ptr<crypto::SecretStore> secrets, LoopOptions options,
                                      logging::Logger logger) {
  // The dispatcher and secret store may be null: without a dispatcher deliverAlert returns at
  // once.
  if (!store) return Fail(Error("die auswertung braucht eine datenzugriffsschicht"));
  if (!evaluator) return Fail(Error("die auswertung braucht eine regelpruefung"));
  if (options.Interval <= Duration::zero()) options.Interval = std::chrono::seconds(60);
  if (options.ResolvedRetention <= Duration::zero()) options.ResolvedRetention = std::chrono::hours(720);
  // The constructor is private, so new is used; std::make_shared could not reach it.
  auto loop = std::shared_ptr<Loop>(new Loop());
  loop->store_ = std::move(store);
  loop->evaluator_ = std::move(evaluator);
  loop->dispatcher_ = std::move(dispatcher);
  loop->secrets_ = std::move(secrets);
  loop->options_ = options;
  loop->logger_ = logger.WithComponent("alerting");
  return loop;
}

Status Loop::Run(const Context& ctx) {
  logger_.Info("die meldungsauswertung beginnt",
               {logging::Dur("abstand", options_.Interval), logging::Int("regeln", AvailableRuleCount()),
                logging::Bool("zustellung", options_.NotificationsEnabled)});
  // The first pass runs at once instead of after the first interval.
  evaluateOnce(ctx);
  // Ticks on a steady schedule; a pass that overruns its ticks is followed by at most one pass
  // at once (the missed ticks collapse), never by a backlog.
  using clock = std::chrono::steady_clock;
  auto nextPass = clock::now() + options_.Interval;
  auto nextPrune = clock::now() + kPruneInterval;
  while (!ctx.Done()) {
    auto next = std::min(nextPass, nextPrune);
    auto wait = next - clock::now();
    // When the due time has already passed, wait is not positive and the loop goes straight to the
    // work; a false return from Wait ends the loop.
    if (wait > clock::duration::zero() && !ctx.Wait(std::chrono::duration_cast<Duration>(wait))) break;
    auto now = clock::now();
    // A pass takes precedence: when both are due, the prune waits for the next turn, which finds
    // it due and does not wait. The inner while skips every tick already passed, e.g. a 150 s pass
    // at a 60 s interval moves nextPass three ticks on.
    if (now >= nextPass) {
      evaluateOnce(ctx);
      while (nextPass <= now) nextPass += options_.Interval;
    } else if (now >= nextPrune) {
      pruneResolved(ctx);
      while (nextPrune <= now) nextPrune += kPruneInterval;
    }
  }
  logger_.Info("die meldungsauswertung wird beendet");
  return Ok();
}

void Loop::evaluateOnce(const Context& ctx) {
  auto results = evaluator_->EvaluateAll(ctx);
  // A pass cut short by the shutdown ends quietly: its failures are the cancellation itself.
  if (ctx.Done()) return;
  // A failed pass returns before any rule is applied, so no alert is raised or resolved on a
  // partial picture.
  if (!results) {
    logger_.Error("die regeln liessen sich nicht auswerten", {logging::Err("grund", results.error())});
    return;
  }
  for (const auto& result : *results) {
    if (ctx.Done()) return;
    applyRuleResult(ctx, result);
  }
}

void Loop::applyRuleResult(const Context& ctx, const RuleResult& result) {
  // Fingerprints of this rule seen in this pass, handed to the resolve step below.
  std::vector<std::string> seen;
  for (const auto& f : result.Findings) {
    // Cut short by the shutdown: nothing of this rule is resolved on a partial list.
    if (ctx.Done()) return;
    // Counted as seen before the raise: a finding whose raise fails keeps its alert open.
    seen.push_back(f.Fingerprint);
    auto raised = store_->RaiseFinding(ctx, f.RuleName, f.Severity, f.Fingerprint, f.Title, f.Message, f.EntityType,
                                       f.EntityID, f.EntityName, f.DetailValues);
    if (!raised) {
      if (ctx.Done()) return;
      logger_.Error("eine meldung konnte nicht angelegt werden",
                    {logging::Str("regel", f.RuleName), logging::Err("grund", raised.error())});
      continue;
    }
    const auto& [alert, isNew] = *raised;
    // Only a newly opened alert is notified; raising a finding that matches an alert already open
    // sends nothing, and an alert opened while notifications are off is never notified later.
    if (!isNew) continue;
    logger_.Warn("neue meldung", {logging::Str("regel", alert.RuleName), logging::Str("schweregrad", alert.Severity),
                                  logging::Str("titel", alert.Title), logging::Str("meldung_id", alert.ID.String())});
    if (options_.NotificationsEnabled) deliverAlert(ctx, alert);
  }
  if (ctx.Done()) return;
  // Resolves this rule's alerts whose fingerprints were not seen; each early return above skips
  // this step so a list cut short by the shutdown cannot resolve alerts merely not reached.
  auto resolved = store_->ResolveVanishedFindings(ctx, result.RuleName, seen);
  if (ctx.Done()) return;
  if (!resolved) {
    logger_.Error("erledigte meldungen liessen sich nicht aufloesen",
                  {logging::Str("regel", result.RuleName), logging::Err("grund", resolved.error())});
  } else if (*resolved > 0) {
    logger_.Info("meldungen haben sich von selbst erledigt",
                 {logging::Str("regel", result.RuleName), logging::Int("anzahl", *resolved)});
  }
}

void Loop::deliverAlert(const Context& ctx, const Alert& alert) {
  if (!dispatcher_) return;
  // The store chooses the channels for the alert's severity; a read error skips delivery of this
  // alert entirely.
  auto channels = store_->EnabledChannelsFor(ctx, alert.Severity);
  if (ctx.Done()) return;
  if (!channels) {
    logger_.Error("die benachrichtigungskanaele liessen sich nicht lesen", {logging::Err("grund", channels.error())});
    return;
  }
  for (const auto& channel : *channels) {
    if (ctx.Done()) return;
    // A channel that already has a delivery record for this alert is skipped, so an alert is not
    // sent twice to one channel.
    auto delivered = store_->WasDelivered(ctx, alert.ID, channel.ID);
    if (ctx.Done()) return;
    if (!delivered) {
      logger_.Error("die zustellung liess sich nicht pruefen",
                    {logging::Str("kanal", channel.Name), logging::Err("grund", delivered.error())});
      continue;
    }
    if (*delivered) continue;
    // An unreadable secret skips only this channel; later channels are still tried.
    auto secret = store_->LoadChannelSecret(ctx, secrets_.get(), channel.ID);
    if (ctx.Done()) return;
    if (!secret) {
      logger_.Error("das zugangsgeheimnis des kanals liess sich nicht lesen",
                    {logging::Str("kanal", channel.Name), logging::Err("grund", secret.error())});
      continue;
    }
    Status outcome = dispatcher_->Deliver(ctx, channel, *secret, alert);
    std::optional<Error> failure;
    if (!outcome) failure = deliveryError(outcome.error());
    // The attempt is recorded even when the shutdown cut it short, so that the channel shows it;
    // that record gets a short time of its own.
    const bool stopping = ctx.Done();
    Status recorded;
    if (stopping) {
      // WithoutCancel detaches the record from the ended context and the timeout bounds it at five
      // seconds; cancelRecord releases the timeout once the record is written.
      auto [recordCtx, cancelRecord] = WithTimeout(WithoutCancel(ctx), kRecordAfterShutdown);
      recorded = store_->RecordDelivery(recordCtx, failure, alert.ID, channel.ID);
      cancelRecord();
    } else {
      recorded = store_->RecordDelivery(ctx, failure, alert.ID, channel.ID);
    }
    if (auto st = recorded; !st) {
      logger_.Error("die zustellung konnte nicht vermerkt werden",
                    {logging::Str("kanal", channel.Name), logging::Err("grund", st.error())});
    }
    if (failure) {
      logger_.Error("eine meldung konnte nicht zugestellt werden",
                    {logging::Str("kanal", channel.Name), logging::Str("meldung", alert.Title),
                     logging::Err("grund", *failure)});
    } else {
      logger_.Info("meldung zugestellt",
                   {logging::Str("kanal", channel.Name), logging::Str("meldung_id", alert.ID.String())});
    }
    // After the interrupted attempt is recorded, no later channel is tried.
    if (stopping) return;
  }
}

void Loop::pruneResolved(const Context& ctx) {
  // Deletes resolved alerts older than the retention, 30 days unless set.
  auto n = store_->PruneResolvedAlerts(ctx, options_.ResolvedRetention);
  if (ctx.Done()) return;
  if (!n) {
    logger_.Error("erledigte meldungen liessen sich nicht entfernen", {logging::Err("grund", n.error())});
  } else if (*n > 0) {
    logger_.Info("erledigte meldungen entfernt", {logging::Int("anzahl", *n)});
  }
}

}  // namespace vantrel::alerting
