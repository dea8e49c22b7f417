// Allowed: includes of lower layers, the public header and a system header.
#include <openssl/evp.h>
#include <quorsdf.h>

#include "client/Client.h"
#include "commands/Exchange.h"
#include "sdf/KeyHandles.h"
