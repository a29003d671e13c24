#include "providers/providers.h"
