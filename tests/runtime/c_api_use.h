/*
 * Gives the one-pixel launch, written in C, a declaration that C++ tests can call too.
 */
#ifndef KELTO_TESTS_RUNTIME_C_API_USE_H
#define KELTO_TESTS_RUNTIME_C_API_USE_H

#include <stdint.h>

#include "kx/support.h"

#ifdef __cplusplus
extern "C" {
#endif

kx_status cApiLaunchOnePixel(const char* folder, unsigned threads, uint8_t pixel[4]);

#ifdef __cplusplus
}
#endif

#endif
