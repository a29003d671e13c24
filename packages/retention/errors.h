// The error identities of the retention package; callers test them with err.Is(...) through any
// wrapping.
#pragma once

#include "core/error.h"

namespace vantrel::retention {

inline const Sentinel ErrInvalidPolicy{"die aufbewahrungsregel ist unbrauchbar"};
inline const Sentinel ErrPolicyKeepsNothing{
    "eine aufbewahrungsregel ohne jede haltevorgabe wuerde alle backups loeschen"};
inline const Sentinel ErrPolicyNotFound{"die aufbewahrungsregel wurde nicht gefunden"};
inline const Sentinel ErrPolicyInUse{"die aufbewahrungsregel wird noch von sicherungsauftraegen verwendet"};
inline const Sentinel ErrUnknownRepository{"das repository wurde nicht gefunden"};
inline const Sentinel ErrBackupNotFound{"das backup wurde nicht gefunden"};
inline const Sentinel ErrRepositoryUnavailable{"das repository ist nicht erreichbar oder wird gerade beschrieben"};
inline const Sentinel ErrDeletionNotConfirmed{"die loeschung wurde nicht bestaetigt"};
inline const Sentinel ErrBackupInUse{"ein wiederherstellungs- oder pruefauftrag liest das backup"};
// The repository deleted backups, but the database did not answer when their deletion was to be
// marked; the marks follow once it answers again.
inline const Sentinel ErrDeletionNotRecorded{"die loeschung ist noch nicht in der datenbank vermerkt"};

}  // namespace vantrel::retention
