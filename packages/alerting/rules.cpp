/*
 * Holds the fixed alert rule catalogue and the two text helpers that alert messages use for
 * durations and times. Rules() rebuilds the whole list on each call, and AvailableRuleCount()
 * counts over such a fresh copy. Each entry's severity is one of the scale's texts from model.h.
 * An unavailable rule carries the sentence that explains why it is never evaluated.
 */
#include "alerting/rules.h"

#include <fmt/format.h>

namespace vantrel::alerting {

// Returns a new vector by value on each call, so callers may sort or change it without affecting
// anyone else.
std::vector<RuleDefinition> Rules() {
  // Each brace follows RuleDefinition's order: name, title, description, severity, availability,
  // reason. Only certificate_expiry is false, and only it carries a reason, because every
  // available rule has an empty one.
  return {
      {"backup_failure", "Sicherung gescheitert",
       "Ein Sicherungslauf ist gescheitert oder meldete einen Teilfehler. Ein Teilfehler wird nicht wiederholt — er "
       "verlangt einen Blick.",
       "high", true, ""},
      {"repeated_backup_failure", "Sicherung mehrfach gescheitert",
       "Ein Auftrag ist zweimal in Folge gescheitert. Ein einzelner Fehlschlag kann ein Netzwerkzucken sein, zwei "
       "hintereinander sind ein Zustand.",
       "critical", true, ""},
      {"repository_unavailable", "Repository nicht erreichbar",
       "Ein Repository ist als nicht erreichbar geführt. Solange das gilt, kann weder gesichert noch wiederhergestellt "
       "werden.",
       "critical", true, ""},
      {"repository_filling", "Repository zu 80 Prozent belegt",
       "Der Speicher wird knapp. Jetzt gibt es noch Zeit, aufzuräumen oder zu erweitern.", "warning", true, ""},
      {"repository_full", "Repository zu 90 Prozent belegt",
       "Der Speicher läuft voll. Eine Sicherung, die keinen Platz mehr findet, scheitert — und zwar genau dann, wenn "
       "niemand hinsieht.",
       "critical", true, ""},
      {"agent_offline", "Agent meldet sich nicht",
       "Ein Agent hat seit einer Viertelstunde keine Lebendmeldung geschickt. Seine Quellen werden derzeit nicht "
       "gesichert.",
       "high", true, ""},
      {"rpo_violation", "Wiederherstellungspunkt überfällig",
       "Die letzte erfolgreiche Sicherung eines Auftrags liegt länger zurück als seine RPO-Vorgabe. Im Ernstfall "
       "gingen mehr Daten verloren als zugesagt.",
       "high", true, ""},
      {"verification_failure", "Prüfung mit Befund",
       "Eine Prüfung fand beschädigte oder fehlende Blöcke. Das betroffene Backup ist nicht wiederherstellbar.",
       "critical", true, ""},
      {"unusual_change_rate", "Auffällig viele neue Daten",
       "Ein Sicherungslauf weicht statistisch vom üblichen Verlauf seiner Kette ab — gemessen an sechs Signalen gegen "
       "einen Basiswert aus den letzten Läufen, nicht gegen eine feste Schwelle. Das ist ein **Verdacht**, keine "
       "Feststellung: Massenhafte Verschlüsselung sieht so aus — ein großes Update, eine Datenbankreorganisation oder "
       "ein Kettenwechsel aber auch. Die Anlage unternimmt von sich aus nichts.",
       "high", true, ""},
      {"immutable_copy_missing", "Backup ohne Aufbewahrungsschutz",
       "Ein Wiederherstellungspunkt liegt in einem Repository ohne Löschschutz. Wer Zugriff auf die Dateien hat, kann "
       "ihn entfernen.",
       "warning", true, ""},
      {"certificate_expiry", "Agentenzertifikat läuft ab", "Ein Zertifikat eines Agenten läuft in Kürze ab.", "warning",
       false,
       "Die Agenten weisen sich über Betriebstokens aus, nicht über Zertifikate. Die Tabelle agent_certificates wird "
       "von keiner Stelle beschrieben; die Regel könnte deshalb nie auslösen. Eine Regel, die dauerhaft schweigt, ist "
       "gefährlicher als keine — sie erweckt den Eindruck, es werde geprüft."},
  };
}

// Builds the full catalogue just to count it; with the list above the result is 10.
int AvailableRuleCount() {
  int n = 0;
  // A rule counts exactly when Available is set, regardless of its severity.
  for (const auto& r : Rules()) n += r.Available ? 1 : 0;
  return n;
}

// The unit is chosen before cutting, so 59 minutes 59 seconds gives "59 Minuten" and 150 minutes
// gives "2 Stunden". A negative duration always takes the minutes branch, so -90 seconds becomes
// "-1 Minuten".
std::string formatDuration(Duration d) {
  if (d >= std::chrono::hours(1)) {
    return fmt::format("{} Stunden", std::chrono::duration_cast<std::chrono::hours>(d).count());
  }
  return fmt::format("{} Minuten", std::chrono::duration_cast<std::chrono::minutes>(d).count());
}

// The zone is taken from the running process, so the same instant reads differently on hosts set
// to different zones.
std::string formatAlertTime(Time t) { return FormatRFC3339(InLocalZone(t)); }

}  // namespace vantrel::alerting
