/* The feature record that every feature-flag query takes. Usable from C and C++. */
#ifndef FLAGCLIENT_FEATURE_TYPES_H_
#define FLAGCLIENT_FEATURE_TYPES_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Values of default_state; any value but FEATURE_ENABLED_BY_DEFAULT means disabled by default. */
enum {
  FEATURE_DISABLED_BY_DEFAULT = 0,
  FEATURE_ENABLED_BY_DEFAULT = 1,
};

/* A feature flag: its name (NUL-terminated) and the state it has unless told otherwise. The caller
 * owns the record and the name. */
struct VariationsFeature {
  const char* name;
  int32_t default_state;
};

#ifdef __cplusplus
}
#endif

#endif /* FLAGCLIENT_FEATURE_TYPES_H_ */
