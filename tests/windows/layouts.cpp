// The layouts shared with other programs, checked by their static_asserts as the Windows compiler
// lays them out: the host's value cell and the named-pipe packet header.
#include "ESSDK/VtlHostInterface.h"
#include "VtlUtils/VtlPipes.h"
