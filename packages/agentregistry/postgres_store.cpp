/*
 * Keeps the agent registry in PostgreSQL: agents, their operating tokens and enrolment tokens, the
 * tokens stored and looked up by the hash the caller passes. File-local helpers take a Querier, so
 * the same insert, consume and lookup code serves plain pool calls and the steps of a transaction.
 * RegisterAgent, RevokeAgent and RotateAgentToken run their steps in one transaction through InTx.
 * A missing row is mapped to the registry's sentinel errors; other failures are wrapped with a
 * message. Every agent read goes through kAgentColumns and scanAgentRow, which must keep the same
 * column order.
 */
#include <arpa/inet.h>

#include <fmt/format.h>

#include "agentregistry/store.h"
#include "database/errors.h"
#include "database/nulls.h"
#include "database/paging.h"
#include "database/pool.h"

namespace vantrel::agentregistry {

using database::Querier;
using database::Row;

namespace {

// These are ten columns in the order scanAgentRow reads them. coalesce turns a NULL hostname,
// architecture, version or address into empty text, and host() gives the address without its
// netmask. A new column must be added here and in both Scan calls.
constexpr std::string_view kAgentColumns =
    "a.id, a.name, coalesce(a.hostname, ''), a.platform, coalesce(a.architecture, ''), "
    "coalesce(a.version, ''), a.status, a.last_heartbeat_at, coalesce(host(a.last_ip_address), ''), "
    "a.registered_at";

// A token's last use is kept to the minute: it is written again once the stored time is older than
// that (or none), not on every call, as an agent calls every few seconds.
constexpr std::string_view kLastUseDue =
    "(t.last_used_at IS NULL OR t.last_used_at < now() - interval '1 minute')";

// Reads the ten agent columns of kAgentColumns, in their order, and, when asked, one more.
Status scanAgentRow(const Row& row, Agent& a, bool* extra = nullptr) {
  // The extra value is the eleventh column, which FindAgentByTokenHash's query places after the
  // agent columns.
  if (extra) {
    return row.Scan(a.ID, a.Name, a.Hostname, a.Platform, a.Architecture, a.Version, a.Status, a.LastHeartbeatAt,
                    a.LastIPAddress, a.RegisteredAt, *extra);
  }
  return row.Scan(a.ID, a.Name, a.Hostname, a.Platform, a.Architecture, a.Version, a.Status, a.LastHeartbeatAt,
                  a.LastIPAddress, a.RegisteredAt);
}

// The registration time comes from the record, not from now(). An empty hostname, architecture or
// version is stored as NULL, which kAgentColumns reads back as empty text. Only the new id is
// returned.
Result<UUID> insertAgent(const Context& ctx, Querier& q, const Agent& agent) {
  auto row = q.QueryRow(ctx,
                        "INSERT INTO agents (name, hostname, platform, architecture, version, status, registered_at) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
                        agent.Name, database::NullIfEmpty(agent.Hostname), agent.Platform, database::NullIfEmpty(agent.Architecture),
                        database::NullIfEmpty(agent.Version), agent.Status, agent.RegisteredAt);
  UUID id;
  if (row) {
    if (auto st = row->Scan(id); !st) return Fail(Errorf("der agent konnte nicht angelegt werden: {}", st.error()));
    return id;
  }
  return Fail(Errorf("der agent konnte nicht angelegt werden: {}", row.error()));
}

// Returns the bare database error without a message of its own; each caller adds one.
Result<UUID> insertAgentToken(const Context& ctx, Querier& q, const UUID& agentID, std::string_view tokenHash) {
  auto row = q.QueryRow(ctx, "INSERT INTO agent_tokens (agent_id, token_hash) VALUES ($1, $2) RETURNING id",
                        agentID, tokenHash);
  UUID id;
  if (row) {
    if (auto st = row->Scan(id); !st) return Fail(st.error());
    return id;
  }
  return Fail(row.error());
}

// The WHERE clause is the whole check. An unknown, already used or expired token matches no row
// and becomes ErrEnrollmentTokenInvalid, so a token can be consumed only once. On success the
// token is marked as used by agentID and its agent name is returned.
Result<std::string> consumeEnrollmentToken(const Context& ctx, Querier& q, std::string_view tokenHash,
                                           const UUID& agentID) {
  auto row = q.QueryRow(ctx,
                        "UPDATE agent_enrollment_tokens SET used_at = now(), used_by_agent_id = $2 "
                        "WHERE token_hash = $1 AND used_at IS NULL AND expires_at > now() RETURNING agent_name",
                        tokenHash, agentID);
  std::string name;
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return Fail(ErrEnrollmentTokenInvalid);
    return Fail(Errorf("das aufnahme-token konnte nicht eingelöst werden: {}", row.error()));
  }
  if (auto st = row->Scan(name); !st) {
    return Fail(Errorf("das aufnahme-token konnte nicht eingelöst werden: {}", st.error()));
  }
  return name;
}

// Reads through the given Querier, so inside a transaction it also sees rows that transaction
// inserted. No row gives ErrAgentNotFound.
Result<Agent> findAgentByID(const Context& ctx, Querier& q, const UUID& id) {
  // fmt::format only inserts the constant column list; the id is still bound as $1.
  auto row = q.QueryRow(ctx, fmt::format("SELECT {} FROM agents a WHERE a.id = $1", kAgentColumns), id);
  Agent a;
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return Fail(ErrAgentNotFound);
    return Fail(Errorf("der agent konnte nicht gelesen werden: {}", row.error()));
  }
  if (auto st = scanAgentRow(*row, a); !st) return Fail(Errorf("der agent konnte nicht gelesen werden: {}", st.error()));
  return a;
}

}  // namespace

std::optional<std::string> plainIPAddress(std::string_view address) {
  std::string s(address);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return s;
  return std::nullopt;
}

std::shared_ptr<PostgresStore> NewPostgresStore(std::shared_ptr<database::Pool> connectionPool) {
  return std::make_shared<PostgresStore>(std::move(connectionPool));
}

// Runs directly on the pool, outside any transaction; RegisterAgent uses the same helper inside
// its own transaction.
Result<std::string> PostgresStore::ConsumeEnrollmentToken(const Context& ctx, std::string_view tokenHash,
                                                          const UUID& agentID) {
  return consumeEnrollmentToken(ctx, *connectionPool_, tokenHash, agentID);
}

// Creates only the agent row. Unlike RegisterAgent, it makes no token and consumes no enrolment
// token.
Result<UUID> PostgresStore::CreateAgent(const Context& ctx, const Agent& agent) {
  return insertAgent(ctx, *connectionPool_, agent);
}

Result<UUID> PostgresStore::CreateAgentToken(const Context& ctx, const UUID& agentID, std::string_view tokenHash) {
  auto id = insertAgentToken(ctx, *connectionPool_, agentID, tokenHash);
  if (!id) return Fail(Errorf("das agent-token konnte nicht angelegt werden: {}", id.error()));
  return id;
}

// Only the token's hash is stored. createdBy is passed through as given, and the id of the new row
// is returned.
Result<UUID> PostgresStore::CreateEnrollmentToken(const Context& ctx, std::string_view tokenHash,
                                                  std::string_view agentName, Time expiresAt,
                                                  const std::optional<UUID>& createdBy) {
  auto row = connectionPool_->QueryRow(ctx,
                                       "INSERT INTO agent_enrollment_tokens (token_hash, agent_name, expires_at, "
                                       "created_by) VALUES ($1, $2, $3, $4) RETURNING id",
                                       tokenHash, agentName, expiresAt, createdBy);
  UUID id;
  if (row) {
    if (auto st = row->Scan(id); !st) {
      return Fail(Errorf("das aufnahme-token konnte nicht angelegt werden: {}", st.error()));
    }
    return id;
  }
  return Fail(Errorf("das aufnahme-token konnte nicht angelegt werden: {}", row.error()));
}

Result<Agent> PostgresStore::FindAgentByID(const Context& ctx, const UUID& id) {
  return findAgentByID(ctx, *connectionPool_, id);
}

Result<Agent> PostgresStore::FindAgentByTokenHash(const Context& ctx, std::string_view tokenHash) {
  // The check reads only; the same statement tells whether the token's last use is due again, so
  // the write (a durable commit) follows on at most one call per token and resolution instead of
  // on every call.
  static const std::string check =
      fmt::format("SELECT {}, {} FROM agent_tokens t JOIN agents a ON a.id = t.agent_id "
                  "WHERE t.token_hash = $1 AND t.revoked_at IS NULL "
                  "AND (t.expires_at IS NULL OR t.expires_at > now()) AND a.revoked_at IS NULL",
                  kAgentColumns, kLastUseDue);
  // Nothing answers from the last use and no check reads it, so its commit need not wait for the
  // disk (set_config with is_local lasts to this statement's own commit): a slow flush then holds
  // up no agent call. A crash may lose the last fraction of a second of stamps, never a token's
  // state.
  static const std::string stamp = fmt::format(
      "UPDATE agent_tokens t SET last_used_at = now() "
      "FROM (SELECT set_config('synchronous_commit', 'off', true)) AS bookkeeping "
      "WHERE t.token_hash = $1 AND {}",
      kLastUseDue);
  auto row = connectionPool_->QueryRow(ctx, database::Prepared{check}, tokenHash);
  Agent a;
  if (!row) {
    // No row covers an unknown token, a revoked or expired one, and a token of a revoked agent.
    // All of them become ErrAgentTokenInvalid.
    if (row.error().Is(database::ErrNoRows)) return Fail(ErrAgentTokenInvalid);
    return Fail(Errorf("das agent-token konnte nicht geprüft werden: {}", row.error()));
  }
  // The scan overwrites this with the kLastUseDue result. E.g. a token last stamped 30 seconds ago
  // reads false, and no update is sent. The UPDATE repeats the condition, so when a concurrent
  // call has already renewed the stamp, this one writes nothing.
  bool lastUseDue = true;
  if (auto st = scanAgentRow(*row, a, &lastUseDue); !st) {
    return Fail(Errorf("das agent-token konnte nicht geprüft werden: {}", st.error()));
  }
  // The last-use stamp is bookkeeping only; its failure does not refuse the agent.
  if (lastUseDue) {
    (void)connectionPool_->Exec(ctx, database::Prepared{stamp}, tokenHash);
  }
  return a;
}

Result<std::pair<std::vector<Agent>, int64_t>> PostgresStore::ListAgents(const Context& ctx,
                                                                         const AgentFilter& filter) {
  // Starts with an always-true condition so each filter can be appended with AND. Placeholders are
  // numbered by the argument count after each push: with both filters, status is $1 and platform
  // $2.
  std::string where = " WHERE 1=1";
  std::vector<database::Arg> args;
  if (!filter.Status.empty()) {
    args.emplace_back(filter.Status);
    where += fmt::format(" AND status = ${}", args.size());
  }
  if (!filter.Platform.empty()) {
    args.emplace_back(filter.Platform);
    where += fmt::format(" AND platform = ${}", args.size());
  }
  // The count uses the same filter and arguments but no paging, so the total counts all matching
  // agents, not just this page.
  auto counted = connectionPool_->Run(ctx, "SELECT count(*) FROM agents" + where, args);
  // A count query yields one row, so getting none is also treated as an error.
  if (!counted || counted->empty()) {
    return Fail(counted ? Error("die anzahl der agents konnte nicht ermittelt werden: keine zeile")
                        : Errorf("die anzahl der agents konnte nicht ermittelt werden: {}", counted.error()));
  }
  auto total = counted->front().Get<int64_t>(0);
  if (!total) return Fail(Errorf("die anzahl der agents konnte nicht ermittelt werden: {}", total.error()));

  std::vector<Agent> agents;
  // When PageOffset gives no offset, the page query is skipped and an empty list is returned with
  // the full total.
  std::optional<int64_t> offset = database::PageOffset(filter.Page, filter.PageSize);
  if (!offset) return std::make_pair(std::move(agents), *total);
  // The filter arguments are copied, and args.size() then numbers LIMIT and OFFSET after them.
  // With only a status filter, LIMIT is $2 and OFFSET $3.
  std::vector<database::Arg> pageArgs = args;
  pageArgs.emplace_back(filter.PageSize);
  pageArgs.emplace_back(*offset);
  // The page query aliases agents as a because kAgentColumns is qualified. The unqualified status
  // and platform in the filter refer to that same single table.
  std::string sql = fmt::format("SELECT {} FROM agents a{} ORDER BY name LIMIT ${} OFFSET ${}", kAgentColumns, where,
                                args.size() + 1, args.size() + 2);
  auto rows = connectionPool_->Run(ctx, sql, std::move(pageArgs));
  if (!rows) return Fail(Errorf("die agents konnten nicht gelesen werden: {}", rows.error()));
  agents.reserve(rows->size());
  for (Row row : *rows) {
    Agent a;
    if (auto st = scanAgentRow(row, a); !st) {
      return Fail(Errorf("ein agent konnte nicht gelesen werden: {}", st.error()));
    }
    agents.push_back(std::move(a));
  }
  return std::make_pair(std::move(agents), *total);
}

// Uses the same conditions as consumeEnrollmentToken but only reads. It returns the agent name
// without marking or locking the token, so another registration may still use the token after this
// check.
Result<std::string> PostgresStore::PeekEnrollmentToken(const Context& ctx, std::string_view tokenHash) {
  auto row = connectionPool_->QueryRow(ctx,
                                       "SELECT agent_name FROM agent_enrollment_tokens "
                                       "WHERE token_hash = $1 AND used_at IS NULL AND expires_at > now()",
                                       tokenHash);
  std::string name;
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return Fail(ErrEnrollmentTokenInvalid);
    return Fail(Errorf("das aufnahme-token konnte nicht geprüft werden: {}", row.error()));
  }
  if (auto st = row->Scan(name); !st) {
    return Fail(Errorf("das aufnahme-token konnte nicht geprüft werden: {}", st.error()));
  }
  return name;
}

Status PostgresStore::RecordHeartbeat(const Context& ctx, const UUID& agentID, std::string_view version,
                                      std::string_view clientAddress) {
  // nullif makes an empty version NULL, so coalesce keeps the stored one. $3 is the address from
  // plainIPAddress; when it is NULL, coalesce likewise keeps the stored address.
  auto n = connectionPool_->Exec(ctx,
                                 database::Prepared{"UPDATE agents SET last_heartbeat_at = now(), "
                                                    "version = coalesce(nullif($2, ''), version), "
                                                    "last_ip_address = coalesce($3::inet, last_ip_address), "
                                                    "updated_at = now() WHERE id = $1 AND revoked_at IS NULL"},
                                 agentID, version, plainIPAddress(clientAddress));
  if (!n) return Fail(Errorf("die lebendmeldung konnte nicht vermerkt werden: {}", n.error()));
  // No row updated means the agent does not exist or is revoked; both are reported as
  // ErrAgentNotFound.
  if (*n == 0) return Fail(ErrAgentNotFound);
  return Ok();
}

Status PostgresStore::RevokeAgent(const Context& ctx, const UUID& agentID) {
  // The agent and its tokens are revoked in one transaction. An unknown or already revoked agent
  // fails with ErrAgentNotFound before any token is touched.
  return connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Status {
    auto n = tx.Exec(ctx,
                      "UPDATE agents SET status = 'revoked', revoked_at = now(), updated_at = now() "
                      "WHERE id = $1 AND revoked_at IS NULL",
                      agentID);
    if (!n) return Fail(Errorf("der agent konnte nicht gesperrt werden: {}", n.error()));
    if (*n == 0) return Fail(ErrAgentNotFound);
    // Revokes every still-live token of the agent, so FindAgentByTokenHash refuses each of them
    // from now on.
    auto tokens =
        tx.Exec(ctx, "UPDATE agent_tokens SET revoked_at = now() WHERE agent_id = $1 AND revoked_at IS NULL", agentID);
    if (!tokens) return Fail(Errorf("die tokens konnten nicht widerrufen werden: {}", tokens.error()));
    return Ok();
  });
}

Status PostgresStore::RotateAgentToken(const Context& ctx, const UUID& agentID, std::string_view newTokenHash) {
  return connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Status {
    // The new token is inserted first because its id is needed both as replaced_by_token_id and to
    // exclude it from the revocation below.
    auto id = insertAgentToken(ctx, tx, agentID, newTokenHash);
    if (!id) return Fail(Errorf("das neue token konnte nicht angelegt werden: {}", id.error()));
    // id <> $2 keeps the new token live. Tokens already revoked keep their earlier revoked_at and
    // replacement.
    auto n = tx.Exec(ctx,
                      "UPDATE agent_tokens SET revoked_at = now(), replaced_by_token_id = $2 "
                      "WHERE agent_id = $1 AND id <> $2 AND revoked_at IS NULL",
                      agentID, *id);
    // Revoking zero tokens is not an error: an agent without a live token still gets the new one.
    if (!n) return Fail(Errorf("die bisherigen tokens konnten nicht widerrufen werden: {}", n.error()));
    return Ok();
  });
}

Result<Agent> PostgresStore::RegisterAgent(const Context& ctx, std::string_view enrollmentTokenHash,
                                           const Agent& agent, std::string_view agentTokenHash) {
  return connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Result<Agent> {
    // The row lock makes a second registration with the same token wait here and then find it
    // used, instead of creating an agent of its own first.
    auto locked = tx.QueryRow(ctx,
                               "SELECT agent_name FROM agent_enrollment_tokens "
                               "WHERE token_hash = $1 AND used_at IS NULL AND expires_at > now() FOR UPDATE",
                               enrollmentTokenHash);
    std::string name;
    if (!locked) {
      if (locked.error().Is(database::ErrNoRows)) return Fail(ErrEnrollmentTokenInvalid);
      return Fail(Errorf("das aufnahme-token konnte nicht eingelöst werden: {}", locked.error()));
    }
    if (auto st = locked->Scan(name); !st) {
      return Fail(Errorf("das aufnahme-token konnte nicht eingelöst werden: {}", st.error()));
    }
    // The agent's name comes from the enrolment token and replaces whatever name the caller's
    // record carries.
    Agent created = agent;
    created.Name = name;
    // The agent is inserted before the token is consumed because consuming needs the new id for
    // used_by_agent_id. The locked row still matches the consume's conditions, so exactly that
    // token is marked used. The name the consume returns is not used again.
    VANTREL_ASSIGN_OR_RETURN(UUID agentID, insertAgent(ctx, tx, created));
    VANTREL_TRY(consumeEnrollmentToken(ctx, tx, enrollmentTokenHash, agentID));
    if (auto tokenID = insertAgentToken(ctx, tx, agentID, agentTokenHash); !tokenID) {
      return Fail(Errorf("das agent-token konnte nicht angelegt werden: {}", tokenID.error()));
    }
    // The agent is read back through the transaction, so the result holds the values as stored,
    // with NULL texts as empty ones.
    VANTREL_ASSIGN_OR_RETURN(Agent stored, findAgentByID(ctx, tx, agentID));
    return stored;
  });
}

}  // namespace vantrel::agentregistry
