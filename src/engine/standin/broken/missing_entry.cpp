// An engine library that lacks EPSDK_ReleaseInstance, for the loader's failure path.
#include "engine/epsdk_api.h"

extern "C" __attribute__((visibility("default"))) int EPSDK_GetInstance(EPSDK_Instance** out, int) {
    if (out != nullptr) *out = nullptr;
    return EPSDK_E_FAILED;
}
