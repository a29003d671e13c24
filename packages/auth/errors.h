// The sentinel errors of the identity component. Callers test them with err.Is(...) through any
// wrapping; each text is the whole message when the sentinel is returned bare.
#pragma once

#include "core/error.h"

namespace vantrel::auth {

inline const Sentinel ErrInvalidCredentials{"benutzername oder passwort ist falsch"};
inline const Sentinel ErrAccountLocked{"das konto ist vorübergehend gesperrt"};
inline const Sentinel ErrAccountDisabled{"das konto ist deaktiviert"};
inline const Sentinel ErrInvalidMFACode{"der code ist falsch oder bereits verwendet"};
inline const Sentinel ErrMFAChallengeExpired{"die anmeldung ist abgelaufen, bitte erneut anmelden"};
inline const Sentinel ErrTooManyMFAAttempts{"zu viele fehlversuche, bitte erneut anmelden"};
inline const Sentinel ErrInvalidSession{"die sitzung ist ungültig oder abgelaufen"};
inline const Sentinel ErrUserNotFound{"der benutzer existiert nicht"};
inline const Sentinel ErrUsernameTaken{"der benutzername ist bereits vergeben"};
inline const Sentinel ErrEmailTaken{"die mailadresse ist bereits vergeben"};
inline const Sentinel ErrRoleNotFound{"die rolle existiert nicht"};
inline const Sentinel ErrSystemRoleImmutable{"mitgelieferte rollen können nicht geändert oder gelöscht werden"};
inline const Sentinel ErrRoleInUse{"die rolle ist noch Benutzern zugewiesen"};
inline const Sentinel ErrMFAAlreadyEnabled{"für dieses konto ist bereits ein zweiter faktor eingerichtet"};
inline const Sentinel ErrMFANotEnrolled{"für dieses konto ist kein zweiter faktor eingerichtet"};
inline const Sentinel ErrLastAdministrator{"der letzte administrator kann nicht entfernt oder entrechtet werden"};
inline const Sentinel ErrWeakPassword{"das passwort erfüllt die mindestanforderungen nicht"};

// Markers, so that the HTTP layer can tell these refusals apart without parsing texts. They are
// attached with Error::Mark and never change an error's text.
//
// The caller's input was refused: an empty username, no role, an unknown permission name.
inline const Sentinel ErrInvalidInput{"die eingabe ist ungültig"};
// A role with that name exists already (the error reads "die rolle konnte nicht angelegt werden: ...").
inline const Sentinel ErrRoleNameTaken{"der rollenname ist bereits vergeben"};
// An administrator tried to delete their own account; returned bare, this is its whole text.
inline const Sentinel ErrOwnAccount{"das eigene konto kann nicht gelöscht werden"};

}  // namespace vantrel::auth
