// Cost of one retention plan over the history of one repository: 100,000 backups, one an hour
// (about eleven years), some held, with the predefined GFS rules, in UTC and in Europe/Berlin.
// And the whole preview of a real repository of 1,000 small backups on disk (catalog, manifest
// and hold file of every backup read), as the preview route runs it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "repository/create.h"
#include "repository/repository.h"
#include "retention/enforcer.h"
#include "retention/policy.h"

namespace {

using vantrel::Time;
using vantrel::retention::BackupCandidate;
using vantrel::retention::Policy;

// Candidate i completed i hours before the fixed newest time, so index 0 is the newest; every
// 997th index, 0, 997, 1994 up to 99700, is on legal hold, 101 of 100,000.
std::vector<BackupCandidate> History(int n) {
  std::vector<BackupCandidate> out;
  out.reserve(n);
  const Time newest = Time::FromCivil(2026, 12, 15, 6);
  for (int i = 0; i < n; ++i) {
    out.push_back(BackupCandidate{.BackupID = "run-" + std::to_string(i),
                                  .CompletedAt = newest.Add(-std::chrono::hours(i)),
                                  .SizeBytes = 1 << 20,
                                  .ImmutableUntil = std::nullopt,
                                  .LegalHold = i % 997 == 0,
                                  .IsIncrementalParent = false});
  }
  return out;
}

void Run(benchmark::State& state, const Policy& policy) {
  const std::vector<BackupCandidate> history = History(static_cast<int>(state.range(0)));
  // One hour after the newest candidate.
  const Time now = Time::FromCivil(2026, 12, 15, 7);
  for (auto _ : state) {
    // The history is built once before the loop, so each iteration times only Apply.
    auto plan = vantrel::retention::Apply(history, now, policy);
    benchmark::DoNotOptimize(plan);
  }
}

// Keeps the latest backup plus 30 daily, 8 weekly, 12 monthly and 7 yearly ones.
const Policy kGFS{.Name = "GFS", .KeepLast = 1, .KeepDaily = 30, .KeepWeekly = 8, .KeepMonthly = 12, .KeepYearly = 7};

void BM_PlanGFSUTC(benchmark::State& st) { Run(st, kGFS); }
void BM_PlanGFSBerlin(benchmark::State& st) {
  Policy p = kGFS;
  p.TimeZone = "Europe/Berlin";
  Run(st, p);
}
void BM_PlanWithin90Days(benchmark::State& st) {
  // 24 * 90 = 2160 hours, plus the single latest backup.
  Run(st, Policy{.Name = "90", .KeepWithin = std::chrono::hours(24 * 90), .KeepLast = 1});
}

BENCHMARK(BM_PlanGFSUTC)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanGFSBerlin)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanWithin90Days)->Arg(100000)->Unit(benchmark::kMillisecond);

// A repository of n backups, one a day, each with one small chunk of its own.
std::string FilledRepository(int n) {
  // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer that
  // std::string::data gives.
  std::string dir = (std::filesystem::temp_directory_path() / "vantrel-retention-bench-XXXXXX").string();
  // Any setup failure aborts the process, since the benchmark cannot run without the repository.
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  const std::string path = dir + "/repo";
  if (!vantrel::repository::CreateRepository(path, {.Name = "bench", .Immutable = false})) std::abort();
  // The fake clock lets each backup get its own time, one day apart.
  auto clock = std::make_shared<vantrel::FakeClock>(Time::FromCivil(2024, 1, 1));
  vantrel::repository::OpenOptions options;
  options.TimeSource = clock;
  auto repo = vantrel::repository::Open(vantrel::Context::Background(), path, options);
  if (!repo) std::abort();
  const auto ctx = vantrel::Context::Background();
  for (int i = 0; i < n; ++i) {
    // Backup i is taken 24 * i hours after the start, so 1,000 backups span about 2.7 years.
    clock->Set(Time::FromCivil(2024, 1, 1).Add(std::chrono::hours(24) * i));
    auto writer = (*repo)->BeginBackup(ctx, "b" + std::to_string(i));
    if (!writer) std::abort();
    const std::string plain = "inhalt " + std::to_string(i);
    // The stored form is the plain text prefixed with one zero byte, so StoredLength is one more
    // than Length, e.g. "inhalt 7" is 8 bytes, stored as 9.
    const std::string stored = std::string(1, '\0') + plain;
    // The chunk identifier is computed from the plain text, not from the stored form.
    const std::string id = vantrel::repository::computeChunkIdentifier(plain);
    auto chunk = (*writer)->WriteTransformedChunk(ctx, id, stored, static_cast<int64_t>(plain.size()));
    if (!chunk) std::abort();
    vantrel::repository::ManifestEntry entry{};
    entry.Path = "data.bin";
    entry.EntryType = "file";
    entry.Mode = "0644";
    entry.SizeBytes = static_cast<int64_t>(plain.size());
    entry.Chunks.push_back(vantrel::repository::ChunkReference{.ID = id, .Offset = 0,
                                                               .Length = static_cast<int64_t>(plain.size()),
                                                               .StoredLength = static_cast<int64_t>(stored.size()),
                                                               .StoredDigest = chunk->StoredDigest});
    vantrel::repository::Manifest manifest{};
    manifest.Source.SourceType = "filesystem";
    manifest.Source.SourceID = "src";
    manifest.Source.SourceName = "Quelle";
    manifest.Entries = std::vector<vantrel::repository::ManifestEntry>{entry};
    // Each commit writes one backup with one entry of one chunk.
    if (!(*writer)->Commit(ctx, &manifest)) std::abort();
  }
  (void)(*repo)->Close();
  return path;
}

void BM_PreviewOverRepository(benchmark::State& state) {
  // Static, so the repository is built once per process and every run reuses it; the size comes
  // from the first call's argument.
  static const std::string path = FilledRepository(static_cast<int>(state.range(0)));
  const Policy policy = kGFS;
  for (auto _ : state) {
    // Opening the repository and creating the enforcer are inside the timed loop, so each measured
    // preview includes them, as the preview route pays them.
    auto repo = vantrel::repository::Open(vantrel::Context::Background(), path, true, vantrel::logging::Logger{});
    auto enforcer = vantrel::retention::NewEnforcer(*repo, vantrel::logging::Logger{});
    auto plan = enforcer->Preview(vantrel::Context::Background(), policy);
    // A failed preview marks the benchmark as skipped with the error's message.
    if (!plan) state.SkipWithError(plan.error().Message().c_str());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PreviewOverRepository)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
