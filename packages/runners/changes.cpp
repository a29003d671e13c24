/*
 * Compares a freshly walked inventory against a parent backup's manifest and records, for each
 * entry, whether it is added, modified, unchanged or changed only in its rights, plus the parent
 * paths no longer present. DetectChanges moves or copies the entries into the ChangeSet first,
 * then detect fills Decisions so that decision i points at Entries[i]; the copy constructor
 * rebinds those pointers, so Entries must not be resized later. decide holds the per-entry rules,
 * and a ParentEntry is set only when every check passes. FindParentBackup picks the parent by
 * source and host.
 */
#include "runners/changes.h"
#include "runners/changes_json.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"

namespace vantrel::runners {

// A missing Entry or ParentEntry is written as null, so every decision carries the same four keys.
void JsonEncode(json::Writer& w, const ChangeDecision& d) {
  w.BeginObject();
  w.Key("Entry");
  if (d.Entry) {
    json::EncodeValue(w, *d.Entry);
  } else {
    w.Null();
  }
  w.Key("Kind");
  w.String(d.Kind);
  w.Key("Reason");
  w.String(d.Reason);
  w.Key("ParentEntry");
  if (d.ParentEntry) {
    json::EncodeValue(w, *d.ParentEntry);
  } else {
    w.Null();
  }
  w.EndObject();
}

void JsonEncode(json::Writer& w, const ChangeSet& s) {
  w.BeginObject();
  w.Key("Decisions");
  json::EncodeValue(w, s.Decisions);
  w.Key("DeletedPaths");
  json::EncodeValue(w, s.DeletedPaths);
  w.Key("ParentBackupID");
  w.String(s.ParentBackupID);
  w.Key("ParentStartedAt");
  json::EncodeValue(w, s.ParentStartedAt);
  w.EndObject();
}

// A member-wise copy would leave the new decisions pointing into other's entries, which dangle
// once other is destroyed; rebinding by index keeps decision i on the copy's own entry i.
ChangeSet::ChangeSet(const ChangeSet& other)
    : Entries(other.Entries),
      Decisions(other.Decisions),
      DeletedPaths(other.DeletedPaths),
      ParentBackupID(other.ParentBackupID),
      ParentStartedAt(other.ParentStartedAt) {
  // Decision i points to entry i; a decision that points elsewhere keeps its pointer.
  for (size_t i = 0; i < Decisions.size() && i < Entries.size(); ++i) {
    if (Decisions[i].Entry == &other.Entries[i]) Decisions[i].Entry = &Entries[i];
  }
}

ChangeSet& ChangeSet::operator=(const ChangeSet& other) {
  // Builds a rebound copy and then move-assigns it; moving the vectors keeps their buffers, so the
  // rebound pointers stay valid.
  if (this != &other) *this = ChangeSet(other);
  return *this;
}

int ChangeSet::ChangedFileCount() const {
  return static_cast<int>(std::count_if(Decisions.begin(), Decisions.end(), [](const ChangeDecision& d) {
    // Dereferences Entry unchecked: every decision must have one, which detect guarantees by
    // setting it for each entry it decides.
    return d.Entry->EntryType == kEntryTypeFile && d.ParentEntry == nullptr;
  }));
}

int ChangeSet::ReusedFileCount() const {
  return static_cast<int>(std::count_if(Decisions.begin(), Decisions.end(), [](const ChangeDecision& d) {
    return d.Entry->EntryType == kEntryTypeFile && d.ParentEntry != nullptr;
  }));
}

// Only files without a ParentEntry are read again. Example: changed files of 10 and 20 bytes plus
// a reused one of 30 give 30.
int64_t ChangeSet::BytesToRead() const {
  int64_t sum = 0;
  for (const auto& d : Decisions) {
    if (d.Entry->EntryType == kEntryTypeFile && d.ParentEntry == nullptr) sum += d.Entry->SizeBytes;
  }
  return sum;
}

Result<repository::Manifest> FindParentBackup(const Context& ctx, repository::LocalRepository& repo,
                                              std::string_view sourceID, std::string_view hostname) {
  VANTREL_ASSIGN_OR_RETURN(repository::Catalog catalog, repo.Catalog(ctx));
  std::vector<const repository::CatalogEntry*> candidates;
  for (const auto& row : catalog.Entries) {
    if (row.SourceID == sourceID) candidates.push_back(&row);
  }
  // Newest CompletedAt first; equal times keep catalog order because the sort is stable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto* a, const auto* b) { return a->CompletedAt > b->CompletedAt; });
  for (const auto* row : candidates) {
    auto manifest = repo.ReadManifest(ctx, row->BackupID);
    // An unreadable manifest ends the search with an error instead of falling back to an older
    // candidate.
    if (!manifest) {
      return Fail(Errorf("das manifest des elternbackups {} konnte nicht gelesen werden: {}", row->BackupID,
                         manifest.error()));
    }
    // The first candidate from the same host wins; the same path backed up from another host is
    // passed over.
    if (manifest->Source.Hostname == hostname) return std::move(*manifest);
  }
  return Fail(Errorf("{}: {}", ErrNoParentBackup, sourceID));
}

namespace {

// The decision for e against p, without its copy of e.
ChangeDecision decide(const repository::ManifestEntry& p, Time parentStartedAt, const DiscoveredEntry& e) {
  // Starts as Modified with no parent entry; each check below returns early, so their order
  // decides which reason is reported.
  ChangeDecision d{{}, std::string(kChangeModified), {}, nullptr};
  if (p.EntryType != e.EntryType) {
    d.Reason = fmt::format("Die Art des Objekts wechselte von {} zu {}.", p.EntryType, e.EntryType);
    return d;
  }
  if (e.EntryType == kEntryTypeSymlink) {
    if (p.LinkTarget == e.LinkTarget) {
      d.Kind = kChangeUnchanged;
    } else {
      d.Reason = fmt::format("Das Verweisziel wechselte von {} zu {}.", Quote(p.LinkTarget), Quote(e.LinkTarget));
    }
    return d;
  }
  if (e.EntryType == kEntryTypeDirectory) {
    if (p.Mode == e.Mode) {
      d.Kind = kChangeUnchanged;
    } else {
      d.Kind = kChangeMetadataOnly;
      d.Reason = fmt::format("Die Rechte wechselten von {} zu {}.", p.Mode, e.Mode);
    }
    return d;
  }
  if (p.SizeBytes != e.SizeBytes) {
    d.Reason = fmt::format("Die Größe wechselte von {} auf {} Byte.", p.SizeBytes, e.SizeBytes);
    return d;
  }
  if (p.ModifiedAt != e.ModifiedAt) {
    d.Reason = fmt::format("Der Änderungszeitpunkt wechselte von {} auf {}.", FormatRFC3339(p.ModifiedAt),
                           FormatRFC3339(e.ModifiedAt));
    return d;
  }
  // A file modified at or after the parent's start may have changed during that read without its
  // size or time showing it. Example: parent started at 10:00:00, file time 10:00:05, so it is
  // read again. A zero start time turns this check off.
  if (!parentStartedAt.IsZero() && !e.ModifiedAt.Before(parentStartedAt)) {
    d.Reason =
        "Der Änderungszeitpunkt liegt nicht vor dem Beginn des Elternbackups; der Inhalt könnte sich unbemerkt "
        "geändert haben.";
    return d;
  }
  // Content of a non-empty entry cannot be carried over without block references; an empty one
  // needs none.
  if (p.Chunks.empty() && p.SizeBytes > 0) {
    d.Reason = "Das Elternbackup enthält für dieses Objekt keine Blockverweise.";
    return d;
  }
  // From here on the content is reused; a rights change only makes it MetadataOnly and still keeps
  // the parent entry.
  d.ParentEntry = &p;
  if (p.Mode == e.Mode) {
    d.Kind = kChangeUnchanged;
  } else {
    d.Kind = kChangeMetadataOnly;
    d.Reason = fmt::format("Der Inhalt ist unverändert, die Rechte wechselten von {} zu {}.", p.Mode, e.Mode);
  }
  return d;
}

// Decides over set.Entries, which must not change size afterwards: the decisions point into it.
void detect(ChangeSet& set, const repository::Manifest* parent) {
  const std::vector<DiscoveredEntry>& entries = set.Entries;
  set.Decisions.reserve(entries.size());
  if (parent == nullptr) {
    for (const auto& e : entries) {
      set.Decisions.push_back(
          ChangeDecision{&e, std::string(kChangeAdded), "Es gibt kein Elternbackup zum Vergleichen.", nullptr});
    }
    return;
  }
  set.ParentBackupID = parent->BackupID;
  set.ParentStartedAt = parent->StartedAt;
  // A parent without an entry list counts as empty: every entry becomes added and nothing is
  // deleted.
  static const std::vector<repository::ManifestEntry> kNone;
  const auto& parentEntries = parent->Entries ? *parent->Entries : kNone;

  auto decideEntry = [&](const DiscoveredEntry& e, const repository::ManifestEntry* p) {
    if (p == nullptr) {
      set.Decisions.push_back(
          ChangeDecision{&e, std::string(kChangeAdded), "Das Objekt kam im Elternbackup nicht vor.", nullptr});
    } else {
      set.Decisions.push_back(decide(*p, set.ParentStartedAt, e));
      // decide leaves Entry unset, so it is pointed at the entry inside set.Entries here.
      set.Decisions.back().Entry = &e;
    }
  };

  // A parent made by a walk lists its entries sorted by path, as the walk lists the entries now:
  // then one pass over both pairs them, without tables that would stand beside both lists.
  auto ascending = [](const auto& list, auto path, bool strict) {
    for (size_t i = 1; i < list.size(); ++i) {
      const std::string_view a = path(list[i - 1]), b = path(list[i]);
      // The parent must be strictly ascending, so no two parent entries share a path; the
      // inventory may repeat a path. Example: entries a, a pass, parent a, a falls back to the
      // hash table.
      if (strict ? !(a < b) : b < a) return false;
    }
    return true;
  };
  auto parentPath = [](const repository::ManifestEntry& pe) -> std::string_view { return pe.Path; };
  auto entryPath = [](const DiscoveredEntry& e) -> std::string_view { return e.RelativePath; };
  const bool paired = ascending(parentEntries, parentPath, true) && ascending(entries, entryPath, false);
  if (paired) {
    std::vector<bool> found(parentEntries.size());
    size_t j = 0;
    for (const auto& e : entries) {
      const std::string_view path = e.RelativePath;
      while (j < parentEntries.size() && std::string_view(parentEntries[j].Path) < path) ++j;
      const bool match = j < parentEntries.size() && parentEntries[j].Path == path;
      if (match) found[j] = true;
      decideEntry(e, match ? &parentEntries[j] : nullptr);
    }
    // Parent entries never matched are reported as deleted, in parent order.
    for (size_t k = 0; k < parentEntries.size(); ++k) {
      if (!found[k]) set.DeletedPaths.push_back(parentEntries[k].Path);
    }
    return;
  }

  std::unordered_map<std::string_view, const repository::ManifestEntry*> byPath;
  byPath.reserve(parentEntries.size());
  for (const auto& pe : parentEntries) byPath[pe.Path] = &pe;  // a later duplicate wins

  std::unordered_set<std::string_view> discovered;
  discovered.reserve(entries.size());
  for (const auto& e : entries) {
    auto it = byPath.find(e.RelativePath);
    decideEntry(e, it == byPath.end() ? nullptr : it->second);
    discovered.insert(e.RelativePath);
  }
  for (const auto& pe : parentEntries) {
    // A path listed twice in the parent and absent now is reported twice.
    if (!discovered.contains(pe.Path)) set.DeletedPaths.push_back(pe.Path);
  }
}

}  // namespace

ChangeDecision compareAgainstParent(const repository::ManifestEntry& p, Time parentStartedAt,
                                    const DiscoveredEntry& e) {
  ChangeDecision d = decide(p, parentStartedAt, e);
  d.Entry = &e;
  return d;
}

ChangeSet DetectChanges(const std::vector<DiscoveredEntry>& entries, const repository::Manifest* parent) {
  ChangeSet set;
  set.Entries = entries;
  detect(set, parent);
  return set;
}

ChangeSet DetectChanges(std::vector<DiscoveredEntry>&& entries, const repository::Manifest* parent) {
  ChangeSet set;
  set.Entries = std::move(entries);
  // Leaves the caller's moved-from vector in a defined, empty state.
  entries.clear();
  detect(set, parent);
  return set;
}

}  // namespace vantrel::runners
