// The sentinel errors of the crypto package. Callers test them with err.Is(...).
#pragma once

#include "core/error.h"

namespace vantrel::crypto {

inline const Sentinel ErrPasswordMismatch{"passwort stimmt nicht überein"};
inline const Sentinel ErrInvalidPasswordHash{
    "passwort-hash ist ungültig oder wurde mit einem unbekannten Verfahren erzeugt"};
inline const Sentinel ErrKeyUnavailable{"der zur entschlüsselung nötige schlüssel ist nicht verfügbar"};
inline const Sentinel ErrCiphertextCorrupted{"der geheimtext ist beschädigt oder wurde verändert"};

}  // namespace vantrel::crypto
