// Host stand-in for bionic's system property lookup.
#pragma once

#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif
// Copies the value of name (at most PROP_VALUE_MAX - 1 characters and a NUL)
// and returns its length; an unknown name reads as "" with length 0.
int __system_property_get(const char *name, char *value);
#ifdef __cplusplus
}
#endif
