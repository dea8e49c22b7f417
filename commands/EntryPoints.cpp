// The exported Quor_ functions that only forward, made from the lists in
// EntryPoints.h: output pairs become an Out of unknown capacity (the caller
// promises room for the command's largest result).
#include "commands/EntryPoints.h"

#include <quorsdf.h>

#include "commands/Internal.h"

// clang-format off
#define QUOR_EXPORTED_P(type, name) , type name
#define QUOR_EXPORTED_O(out, buffer, length) , SGD_UCHAR* buffer, SGD_UINT32* length
#define QUOR_FORWARD_O(out, buffer, length) , ::Quor::Commands::Out{buffer, length}
// clang-format on

#define QUOR_EXPORTED(Name) \
  QUOR_API SGD_RV Quor_##Name(SGD_HANDLE hSessionHandle QUOR_PARAMS_##Name(QUOR_EXPORTED_P, QUOR_EXPORTED_O))
#define QUOR_FORWARD_ARGS(Name) QUOR_PARAMS_##Name(QUOR_PASS_P, QUOR_FORWARD_O)

#define QUOR_DEFINE_FORWARDED(Name) \
  QUOR_EXPORTED(Name) { return ::Quor::Commands::Name(hSessionHandle QUOR_FORWARD_ARGS(Name)); }
#define QUOR_DEFINE_SHARED(Name, Body, lead) \
  QUOR_EXPORTED(Name) { return ::Quor::Commands::Body(hSessionHandle, "Quor_" #Name, lead QUOR_FORWARD_ARGS(Name)); }

extern "C" {
QUOR_FORWARDED(QUOR_DEFINE_FORWARDED)
QUOR_SHARED(QUOR_DEFINE_SHARED)
}
