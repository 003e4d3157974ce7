#ifndef VTL_HOST_INTERFACE_H
#define VTL_HOST_INTERFACE_H

// The external-object interface between a scripting host and a library it loads: the value cell
// of arguments and results, the host's function table and the reasons of connecting. Only what
// this library uses is named; the layout follows the host's.

#include <cstddef>

extern "C" {

// One argument or result: the value, its type code, and a word the host keeps for itself.
typedef struct TaggedData_s {
    union {
        long intval;
        double fltval;
        char* string;
    } data;
    long type;
    long filler;
} TaggedData;
// The fields follow the platform's long: three 8-byte words with 64-bit longs, 16 bytes where a
// long has 32 bits (64-bit Windows), as the host lays the cell out.
#ifdef _WIN32
static_assert(sizeof(TaggedData) == 16 && offsetof(TaggedData, type) == 8 && offsetof(TaggedData, filler) == 12,
              "the host's value cell on Windows");
#else
static_assert(sizeof(TaggedData) == 3 * 8 && offsetof(TaggedData, type) == 8 && offsetof(TaggedData, filler) == 16,
              "the host's value cell");
#endif

// Type codes of TaggedData.
enum {
    kTypeNone = 0,
    kTypeBool = 2,
    kTypeDouble = 3,
    kTypeString = 4,
    kTypeInteger = 123,
    kTypeUInteger = 124,
};

// Return codes of the script-callable functions.
enum {
    kESErrOK = 0,
    kESErrBadArgument = 20,
    kESErrNoEngine = -33,
    kESErrClientInterface = 32,
};

// The host's handle of the server that calls the library.
typedef struct SoServer_s* SoHServer;

// Evaluates a script of the host's language; the result cell gets what the script gave (type 4
// with text the library frees, when the result is text). Returns the host's error code, 0 when
// the script ran.
typedef long (*SoServerEvalFtn)(SoHServer server, char* script, TaggedData* result);
typedef void (*SoServerReservedFtn)();

// The host's function table; of its entries the library calls only the twelfth, eval.
typedef struct SoServerInterface_s {
    SoServerReservedFtn reserved[11];
    SoServerEvalFtn eval;
} SoServerInterface;

typedef enum {
    kSoCClient_init = 0,
    kSoCClient_term = 1,
} SoCClient_e;

// The calling form of every script-callable function.
typedef long (*ESCallableFtn)(TaggedData* argv, long argc, TaggedData* result);

} // extern "C"

#endif
