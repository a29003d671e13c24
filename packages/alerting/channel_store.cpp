// The notification channels and their delivery records, operations of the alert Store.
#include "core/encoding.h"
#include "core/text.h"
#include "alerting/store.h"
#include "database/errors.h"

namespace vantrel::alerting {
namespace {

// scanChannel reads these columns in exactly this order, so the list and the scan must change
// together. The configuration is cast to text so that json::Parse can read it.
constexpr const char* kChannelColumns =
    "id, name, channel_type, enabled, minimum_severity, configuration::text, last_delivery_at, "
    "last_delivery_error, consecutive_failures, created_at";

// A stored configuration that does not parse fails the whole read. A NULL last_delivery_error
// becomes an empty string.
Result<Channel> scanChannel(const database::Row& row) {
  Channel c;
  std::string configuration;
  std::optional<std::string> lastError;
  VANTREL_TRY(row.Scan(c.ID, c.Name, c.ChannelType, c.Enabled, c.MinimumSeverity, configuration, c.LastDeliveryAt,
                       lastError, c.ConsecutiveFailures, c.CreatedAt));
  VANTREL_ASSIGN_OR_RETURN(c.Configuration, json::Parse(configuration));
  c.LastDeliveryError = lastError.value_or("");
  return c;
}

}  // namespace

// Only the name and the type are checked here. The content of the configuration is stored without
// being validated.
Result<Channel> Store::CreateChannel(const Context& ctx, const crypto::SecretStore* secrets, std::string_view name,
                                     std::string_view channelType, std::string_view minimumSeverity,
                                     const json::Value& configuration, std::string_view secret,
                                     std::optional<UUID> createdBy) {
  if (name.empty()) return Fail(Error("der kanal braucht einen namen"));
  if (channelType != ChannelTypeEmail && channelType != ChannelTypeWebhook) {
    return Fail(Errorf("die kanalart {} ist unbekannt", Quote(channelType)));
  }
  // The configuration is serialized to text and cast back to jsonb by the INSERT.
  json::Writer w;
  w.WriteValue(configuration);
  auto encoded = std::move(w).Finish();
  if (!encoded) return Fail(Errorf("die konfiguration konnte nicht abgelegt werden: {}", encoded.error()));
  std::optional<std::string> cipher, version;
  // An empty secret stores NULL ciphertext and NULL key version. LoadChannelSecret later reads
  // that as no secret.
  if (!secret.empty()) {
    if (secrets == nullptr) return Fail(Error("ohne verschluesselung laesst sich kein zugangsgeheimnis ablegen"));
    auto sealed = secrets->Encrypt(secret);
    if (!sealed) return Fail(Errorf("das zugangsgeheimnis konnte nicht gesichert werden: {}", sealed.error()));
    // The ciphertext is sent as a bytea hex literal, "\x" followed by two hex digits per byte, and
    // $5::bytea turns it back into bytes. For example, three bytes become "\x" plus six digits.
    cipher = "\\x" + HexEncode(sealed->Ciphertext);
    // The key version is stored next to the ciphertext so that Decrypt can be given the matching
    // key version later.
    version = sealed->KeyVersion;
  }
  // An empty minimum severity defaults to high.
  std::string severity = minimumSeverity.empty() ? std::string(SeverityHigh) : std::string(minimumSeverity);
  static const std::string sql = std::string(
      "INSERT INTO notification_channels (name, channel_type, minimum_severity, configuration, "
      "credentials_ciphertext, credentials_key_version, created_by) "
      "VALUES ($1, $2, $3, $4::jsonb, $5::bytea, $6, $7) RETURNING ") + kChannelColumns;
  // RETURNING hands back the stored row, so the returned channel carries the id and created_at
  // assigned by the database.
  auto row = pool_->QueryRow(ctx, sql, name, channelType, severity, *encoded, cipher, version, createdBy);
  if (!row) return Fail(Errorf("der kanal konnte nicht angelegt werden: {}", row.error()));
  auto c = scanChannel(*row);
  if (!c) return Fail(Errorf("der kanal konnte nicht angelegt werden: {}", c.error()));
  return c;
}

Result<std::vector<Channel>> Store::ListChannels(const Context& ctx) {
  // Channels are ordered by name. One row that fails to scan or parse fails the whole list.
  static const std::string sql = std::string("SELECT ") + kChannelColumns + " FROM notification_channels ORDER BY name";
  auto rows = pool_->Query(ctx, sql);
  if (!rows) return Fail(Errorf("die kanaele konnten nicht gelesen werden: {}", rows.error()));
  std::vector<Channel> out;
  for (const auto& row : *rows) {
    auto c = scanChannel(row);
    if (!c) return Fail(Errorf("ein kanal konnte nicht gelesen werden: {}", c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Channel> Store::GetChannel(const Context& ctx, const UUID& id) {
  static const std::string sql = std::string("SELECT ") + kChannelColumns + " FROM notification_channels WHERE id = $1";
  auto row = pool_->QueryRow(ctx, sql, id);
  if (!row) {
    // A missing row yields ErrChannelNotFound with the id. Every other error is wrapped as a read
    // failure.
    if (row.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrChannelNotFound, id.String()));
    return Fail(Errorf("der kanal konnte nicht gelesen werden: {}", row.error()));
  }
  auto c = scanChannel(*row);
  if (!c) return Fail(Errorf("der kanal konnte nicht gelesen werden: {}", c.error()));
  return c;
}

Status Store::DeleteChannel(const Context& ctx, const UUID& id) {
  auto n = pool_->Exec(ctx, "DELETE FROM notification_channels WHERE id = $1", id);
  if (!n) return Fail(Errorf("der kanal konnte nicht geloescht werden: {}", n.error()));
  // Zero affected rows means no channel had this id.
  if (*n == 0) return Fail(Errorf("{}: {}", ErrChannelNotFound, id.String()));
  return Ok();
}

Result<std::string> Store::LoadChannelSecret(const Context& ctx, const crypto::SecretStore* secrets,
                                             const UUID& channelID) {
  auto row = pool_->QueryRow(
      ctx, "SELECT credentials_ciphertext, credentials_key_version FROM notification_channels WHERE id = $1",
      channelID);
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrChannelNotFound, channelID.String()));
    return Fail(Errorf("das zugangsgeheimnis konnte nicht gelesen werden: {}", row.error()));
  }
  std::optional<std::string> cipherText, version;
  if (auto st = row->Scan(cipherText, version); !st) {
    return Fail(Errorf("das zugangsgeheimnis konnte nicht gelesen werden: {}", st.error()));
  }
  // bytea arrives in hex form: "\x" alone is an empty value.
  if (!cipherText || cipherText->size() <= 2 || !version) return std::string();
  // The SecretStore is required only when there is something to decrypt.
  if (secrets == nullptr) return Fail(Error("ohne verschluesselung laesst sich das zugangsgeheimnis nicht lesen"));
  // A value not in the "\x" hex form is refused rather than guessed at.
  auto bytes = cipherText->starts_with("\\x") ? HexDecode(std::string_view(*cipherText).substr(2))
                                              : Result<std::string>(Fail(Error("unerwartete form eines binaerwerts")));
  if (!bytes) return Fail(Errorf("das zugangsgeheimnis liess sich nicht entschluesseln: {}", bytes.error()));
  auto plain = secrets->Decrypt(*bytes, *version);
  if (!plain) return Fail(Errorf("das zugangsgeheimnis liess sich nicht entschluesseln: {}", plain.error()));
  return plain;
}

Status Store::RecordDelivery(const Context& ctx, const std::optional<Error>& deliveryError, const UUID& alertID,
                             const UUID& channelID) {
  std::optional<std::string> message;
  if (deliveryError) message = deliveryError->Message();
  // The conflict target names a unique rule limited to rows with status 'sent'. A second 'sent'
  // row for the same alert and channel is silently skipped, while failed rows never conflict, so
  // each failure adds a row.
  auto inserted = pool_->Exec(ctx,
                              "INSERT INTO notification_deliveries (alert_id, channel_id, status, error_message) "
                              "VALUES ($1, $2, $3, $4) ON CONFLICT (alert_id, channel_id) WHERE status = 'sent' "
                              "DO NOTHING",
                              alertID, channelID, deliveryError ? "failed" : "sent", message);
  if (!inserted) return Fail(Errorf("die zustellung konnte nicht vermerkt werden: {}", inserted.error()));
  // Starts as a success so that only the outcome of the chosen UPDATE decides the result.
  Result<int64_t> updated = 0;
  // The channel update runs even when the insert was skipped. Success resets the failure count and
  // clears the error. Failure adds one to the count and records the message, but leaves
  // last_delivery_at unchanged.
  if (!deliveryError) {
    updated = pool_->Exec(ctx,
                          "UPDATE notification_channels SET consecutive_failures = 0, last_delivery_error = NULL, "
                          "last_delivery_at = now(), updated_at = now() WHERE id = $1",
                          channelID);
  } else {
    updated = pool_->Exec(ctx,
                          "UPDATE notification_channels SET consecutive_failures = consecutive_failures + 1, "
                          "last_delivery_error = $2, updated_at = now() WHERE id = $1",
                          channelID, message);
  }
  // This error is returned without the German context the other failures get.
  if (!updated) return Fail(updated.error());
  return Ok();
}

// Only a 'sent' row counts, so earlier failed attempts do not mark the alert as delivered.
Result<bool> Store::WasDelivered(const Context& ctx, const UUID& alertID, const UUID& channelID) {
  auto row = pool_->QueryRow(ctx,
                             "SELECT EXISTS (SELECT 1 FROM notification_deliveries WHERE alert_id = $1 "
                             "AND channel_id = $2 AND status = 'sent')",
                             alertID, channelID);
  if (!row) return Fail(Errorf("die zustellung konnte nicht geprueft werden: {}", row.error()));
  auto v = row->Get<bool>(0);
  if (!v) return Fail(Errorf("die zustellung konnte nicht geprueft werden: {}", v.error()));
  return v;
}

// Reads every channel through ListChannels and filters in memory. A channel qualifies when it is
// enabled and the rank of its minimum severity does not exceed the rank of the given severity.
Result<std::vector<Channel>> Store::EnabledChannelsFor(const Context& ctx, std::string_view severity) {
  VANTREL_ASSIGN_OR_RETURN(std::vector<Channel> all, ListChannels(ctx));
  std::vector<Channel> out;
  int rank = Rank(severity);
  for (auto& c : all) {
    if (c.Enabled && Rank(c.MinimumSeverity) <= rank) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vantrel::alerting
