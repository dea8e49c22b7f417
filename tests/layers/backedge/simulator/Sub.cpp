// The GM/T 0024 protocol of tls/ is open to the simulator, the rest of tls/ is not.
#include "tls/TLS.h"
#include "tls/tlcp/Tlcp.h"
