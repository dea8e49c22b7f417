// Planted back-edge: the client core using the public SDF header.
#include <quorsdf.h>
