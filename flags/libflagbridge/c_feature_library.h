/* C interface to the platform feature-flag client.
 *
 *   if (!CFeatureLibraryInitialize()) ...;
 *   CFeatureLibrary features = CFeatureLibraryGet();
 *   struct VariationsFeature feature = {"MyFeature", FEATURE_DISABLED_BY_DEFAULT};
 *   bool on = CFeatureLibraryIsEnabledBlocking(features, &feature);
 *
 * The query functions take any client handle, the real one from CFeatureLibraryGet or a fake from
 * FakeCFeatureLibraryNew (c_fake_feature_library.h). */
#ifndef FLAGS_LIBFLAGBRIDGE_C_FEATURE_LIBRARY_H_
#define FLAGS_LIBFLAGBRIDGE_C_FEATURE_LIBRARY_H_

#include <stdbool.h>
#include <stddef.h>

#include "flagclient/feature_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A feature-flag client; the pointer to its interface, passed through unchanged. */
typedef struct CFeatureLibraryOpaque* CFeatureLibrary;

/* One parameter; both texts are allocated by the library. */
struct CFeatureParam {
  char* key;
  char* value;
};

/* One feature's answer. name and params (num_params elements) are allocated by the library and
 * released with CFeatureLibraryFreeEntries. */
struct CFeatureParamsEntry {
  char* name;
  int is_enabled;
  struct CFeatureParam* params;
  size_t num_params;
};

/* Connects to the system bus and sets up the process-wide client; false when that fails. */
bool CFeatureLibraryInitialize(void);

/* The process-wide client; null before a successful CFeatureLibraryInitialize. */
CFeatureLibrary CFeatureLibraryGet(void);

bool CFeatureLibraryIsEnabledBlocking(CFeatureLibrary handle,
                                      const struct VariationsFeature* feature);

/* timeout_ms -1 means the client's default time-out. */
bool CFeatureLibraryIsEnabledBlockingWithTimeout(CFeatureLibrary handle,
                                                 const struct VariationsFeature* feature,
                                                 int timeout_ms);

/* Fills entries[0..num_features) with the features' answers, ordered by feature name (byte-wise),
 * not by the order of `features`. The names must be distinct: duplicates end the process. Returns
 * 0, or -1 when an allocation failed; the entries are then all zero and nothing is left allocated.
 */
int CFeatureLibraryGetParamsAndEnabledBlocking(CFeatureLibrary handle,
                                               const struct VariationsFeature* const* features,
                                               size_t num_features,
                                               struct CFeatureParamsEntry* entries);

/* Frees what the query allocated for the first num_entries entries and zeroes them. Null pointers
 * inside the entries are allowed, so freeing an array twice is harmless. */
void CFeatureLibraryFreeEntries(struct CFeatureParamsEntry* entries, size_t num_entries);

#ifdef __cplusplus
}
#endif

#endif /* FLAGS_LIBFLAGBRIDGE_C_FEATURE_LIBRARY_H_ */
