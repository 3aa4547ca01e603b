/* C interface to a fake feature-flag client for tests. The handle works with every query function
 * of c_feature_library.h:
 *
 *   CFeatureLibrary fake = FakeCFeatureLibraryNew();
 *   FakeCFeatureLibrarySetEnabled(fake, "MyFeature", 1);
 *   FakeCFeatureLibrarySetParam(fake, "MyFeature", "key", "value");
 *   ... code under test queries `fake` ...
 *   FakeCFeatureLibraryDelete(fake);
 *
 * Every function but FakeCFeatureLibraryNew needs a live handle made by FakeCFeatureLibraryNew; any
 * other handle ends the process. */
#ifndef FLAGS_LIBFLAGBRIDGE_C_FAKE_FEATURE_LIBRARY_H_
#define FLAGS_LIBFLAGBRIDGE_C_FAKE_FEATURE_LIBRARY_H_

#include "c_feature_library.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new fake with its own (unconnected) system-bus object; the caller owns it. */
CFeatureLibrary FakeCFeatureLibraryNew(void);
/* Shuts the fake's bus down and destroys the fake. */
void FakeCFeatureLibraryDelete(CFeatureLibrary handle);

/* Any non-zero `enabled` means enabled. */
void FakeCFeatureLibrarySetEnabled(CFeatureLibrary handle, const char* feature, int enabled);
void FakeCFeatureLibraryClearEnabled(CFeatureLibrary handle, const char* feature);
/* Parameters are reported only while the feature is explicitly enabled. */
void FakeCFeatureLibrarySetParam(CFeatureLibrary handle, const char* feature, const char* key,
                                 const char* value);
void FakeCFeatureLibraryClearParams(CFeatureLibrary handle, const char* feature);

#ifdef __cplusplus
}
#endif

#endif /* FLAGS_LIBFLAGBRIDGE_C_FAKE_FEATURE_LIBRARY_H_ */
