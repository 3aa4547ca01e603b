/* The two C facades together, from C: a fake made by libflagbridge_mock, queried through
 * libflagbridge. Allocation failures are injected by this program's own calloc, which stands in
 * front of the allocator for the whole process. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_fake_feature_library.h"
#include "c_feature_library.h"

/* The allocator underneath: the sanitizer's when there is one, else the C library's. */
#ifdef __SANITIZE_ADDRESS__
void* __interceptor_calloc(size_t count, size_t size);
void __interceptor_free(void* pointer);
#define REAL_CALLOC __interceptor_calloc
#define REAL_FREE __interceptor_free
#else
/* glibc's own entry points, called directly because calloc and free below would otherwise call
   themselves. */
void* __libc_calloc(size_t count, size_t size);
void __libc_free(void* pointer);
#define REAL_CALLOC __libc_calloc
#define REAL_FREE __libc_free
#endif

/* While watching: calloc calls are counted, the one with index fail_at fails, and the blocks handed
 * out stay listed until they are freed. */
static int watching;
static int calloc_calls;
static int fail_at = -1;
/* Blocks past this many are handed out but not listed; the largest watched query here makes 12. */
#define MAX_WATCHED 256
static void* watched[MAX_WATCHED];
static int num_watched;

/* Defined in the test program, so the library's calloc calls land here too. Indexes start at 0:
   with fail_at 2, the first two calls succeed and the third returns NULL. A failed call still
   counts, so the calls after it succeed. */
void* calloc(size_t count, size_t size) {
  if (!watching) return REAL_CALLOC(count, size);
  if (calloc_calls++ == fail_at) return NULL;
  void* block = REAL_CALLOC(count, size);
  if (block && num_watched < MAX_WATCHED) watched[num_watched++] = block;
  return block;
}

/* Blocks that are not on the list, such as those from malloc or from before Watch, pass straight
   to the real free. */
void free(void* pointer) {
  if (watching) {
    for (int i = 0; i < num_watched; ++i) {
      if (watched[i] == pointer) {
        /* The last listed block fills the gap, which keeps the list dense; its order does not
           matter. With three blocks listed, freeing the first moves the third into slot 0 and
           leaves num_watched at 2. */
        watched[i] = watched[--num_watched];
        break;
      }
    }
  }
  REAL_FREE(pointer);
}

/* Starts a fresh count; failing_call is the index of the calloc call to fail, or -1 for none,
   which no count matches. Emptying the list matters because blocks freed after Unwatch are not
   taken off it. */
static void Watch(int failing_call) {
  calloc_calls = 0;
  fail_at = failing_call;
  num_watched = 0;
  watching = 1;
}

static void Unwatch(void) { watching = 0; }

static int failures;

/* Counts a failed condition and carries on, so one run can report several failures; main turns the
   count into the exit status. */
#define EXPECT(condition)                                                      \
  do {                                                                         \
    if (!(condition)) {                                                        \
      fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* A null text compares unequal, so a missing copy becomes a failed check and not a crash in
   strcmp. */
static int StrEq(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

static int EntryIsZero(const struct CFeatureParamsEntry* entry) {
  return !entry->name && !entry->is_enabled && !entry->params && !entry->num_params;
}

/* Asks for Zeta before Alpha and sets parameter b before a, so the expected order can only come
   from sorting by name and key. Alpha is on by its default state, which gives is_enabled 1 but
   withholds its parameter. */
static void EntriesAreSortedByNameWithTheirParameters(void) {
  CFeatureLibrary fake = FakeCFeatureLibraryNew();
  FakeCFeatureLibrarySetEnabled(fake, "Zeta", 1);
  FakeCFeatureLibrarySetParam(fake, "Zeta", "b", "2");
  FakeCFeatureLibrarySetParam(fake, "Zeta", "a", "1");
  FakeCFeatureLibrarySetParam(fake, "Alpha", "ignored", "x"); /* not explicitly enabled */
  const struct VariationsFeature zeta = {"Zeta", FEATURE_DISABLED_BY_DEFAULT};
  const struct VariationsFeature alpha = {"Alpha", FEATURE_ENABLED_BY_DEFAULT};
  const struct VariationsFeature* features[] = {&zeta, &alpha};
  struct CFeatureParamsEntry entries[2];
  /* Fills the array with garbage so that a field the query leaves unwritten shows up. */
  memset(entries, 0x5a, sizeof(entries));

  EXPECT(CFeatureLibraryGetParamsAndEnabledBlocking(fake, features, 2, entries) == 0);
  EXPECT(StrEq(entries[0].name, "Alpha"));
  EXPECT(entries[0].is_enabled == 1);
  EXPECT(entries[0].num_params == 0);
  EXPECT(entries[0].params != NULL); /* an empty parameter set is still an allocation */
  EXPECT(StrEq(entries[1].name, "Zeta"));
  EXPECT(entries[1].is_enabled == 1);
  EXPECT(entries[1].num_params == 2);
  if (entries[1].num_params == 2) {
    EXPECT(StrEq(entries[1].params[0].key, "a") && StrEq(entries[1].params[0].value, "1"));
    EXPECT(StrEq(entries[1].params[1].key, "b") && StrEq(entries[1].params[1].value, "2"));
  }
  CFeatureLibraryFreeEntries(entries, 2);
  EXPECT(EntryIsZero(&entries[0]) && EntryIsZero(&entries[1]));
  CFeatureLibraryFreeEntries(entries, 2); /* again: harmless */
  EXPECT(EntryIsZero(&entries[0]) && EntryIsZero(&entries[1]));
  FakeCFeatureLibraryDelete(fake);
}

/* With no features the result is empty, the size check compares 0 with 0 and no loop runs, so the
   null arrays are not dereferenced. */
static void ZeroFeaturesWriteNothing(void) {
  CFeatureLibrary fake = FakeCFeatureLibraryNew();
  struct CFeatureParamsEntry untouched;
  memset(&untouched, 0x5a, sizeof(untouched));
  const struct CFeatureParamsEntry before = untouched;
  EXPECT(CFeatureLibraryGetParamsAndEnabledBlocking(fake, NULL, 0, &untouched) == 0);
  EXPECT(memcmp(&before, &untouched, sizeof(before)) == 0);
  EXPECT(CFeatureLibraryGetParamsAndEnabledBlocking(fake, NULL, 0, NULL) == 0);
  CFeatureLibraryFreeEntries(NULL, 0);
  FakeCFeatureLibraryDelete(fake);
}

/* Walks one default-on feature through its states: no explicit state answers true, an explicit 0
   answers false, and clearing it brings the default back. The time-outs 0 and 100 change nothing,
   because the fake ignores them. */
static void StatesSetThroughTheMockFacade(void) {
  CFeatureLibrary fake = FakeCFeatureLibraryNew();
  const struct VariationsFeature feature = {"F", FEATURE_ENABLED_BY_DEFAULT};
  const struct VariationsFeature* features[] = {&feature};
  struct CFeatureParamsEntry entry;

  EXPECT(CFeatureLibraryIsEnabledBlocking(fake, &feature));
  FakeCFeatureLibrarySetEnabled(fake, "F", 0);
  EXPECT(!CFeatureLibraryIsEnabledBlocking(fake, &feature));
  EXPECT(!CFeatureLibraryIsEnabledBlockingWithTimeout(fake, &feature, 0));
  FakeCFeatureLibraryClearEnabled(fake, "F");
  EXPECT(CFeatureLibraryIsEnabledBlockingWithTimeout(fake, &feature, 100));

  /* Parameters show only while the state is explicitly true; 2 counts as true. */
  FakeCFeatureLibrarySetParam(fake, "F", "k", "v");
  EXPECT(CFeatureLibraryGetParamsAndEnabledBlocking(fake, features, 1, &entry) == 0);
  EXPECT(entry.is_enabled == 1 && entry.num_params == 0);
  CFeatureLibraryFreeEntries(&entry, 1);
  FakeCFeatureLibrarySetEnabled(fake, "F", 2);
  EXPECT(CFeatureLibraryGetParamsAndEnabledBlocking(fake, features, 1, &entry) == 0);
  EXPECT(entry.is_enabled == 1 && entry.num_params == 1 && StrEq(entry.params[0].value, "v"));
  CFeatureLibraryFreeEntries(&entry, 1);
  /* Drops only the parameters; the explicit state stays, so the feature is still enabled. */
  FakeCFeatureLibraryClearParams(fake, "F");
  EXPECT(CFeatureLibraryGetParamsAndEnabledBlocking(fake, features, 1, &entry) == 0);
  EXPECT(entry.is_enabled == 1 && entry.num_params == 0);
  CFeatureLibraryFreeEntries(&entry, 1);
  FakeCFeatureLibraryDelete(fake);
}

/* Every allocation of a query, in turn, fails: the query answers -1 with all entries zero and
 * every block it allocated freed; one more allows it to succeed. */
static void AnAllocationFailureAtEachIndexLeavesNothing(void) {
  CFeatureLibrary fake = FakeCFeatureLibraryNew();
  FakeCFeatureLibrarySetEnabled(fake, "A", 1);
  FakeCFeatureLibrarySetParam(fake, "A", "k1", "v1");
  FakeCFeatureLibrarySetParam(fake, "A", "k2", "");
  FakeCFeatureLibrarySetEnabled(fake, "C", 1);
  FakeCFeatureLibrarySetParam(fake, "C", "only", "one");
  const struct VariationsFeature a = {"A", FEATURE_DISABLED_BY_DEFAULT};
  const struct VariationsFeature b = {"B", FEATURE_ENABLED_BY_DEFAULT};
  const struct VariationsFeature c = {"C", FEATURE_DISABLED_BY_DEFAULT};
  const struct VariationsFeature* features[] = {&c, &b, &a};
  struct CFeatureParamsEntry entries[3];

  /* A run without failures comes first, to learn how many calloc calls the query makes: 12 here,
     so indexes 0 to 11 fail in turn below. */
  Watch(-1);
  const int result = CFeatureLibraryGetParamsAndEnabledBlocking(fake, features, 3, entries);
  const int needed = calloc_calls;
  Unwatch();
  EXPECT(result == 0);
  /* A: name, params, 2 pairs; B: name, params; C: name, params, 1 pair. */
  EXPECT(needed == 2 + 4 + 2 + 2 + 2);
  CFeatureLibraryFreeEntries(entries, 3);

  /* Index 4, for example, is the copy of the key k2. Its value is still copied by call 5, then the
     query releases entry A: its name, its parameter array, k1, v1 and the lone empty value, five
     blocks in all. */
  for (int failing = 0; failing < needed; ++failing) {
    memset(entries, 0x5a, sizeof(entries));
    Watch(failing);
    const int failed = CFeatureLibraryGetParamsAndEnabledBlocking(fake, features, 3, entries);
    const int left = num_watched;
    Unwatch();
    if (failed != -1 || left != 0) {
      fprintf(stderr, "allocation %d failing: result %d, %d blocks left\n", failing, failed, left);
      ++failures;
    }
    for (int i = 0; i < 3; ++i) EXPECT(EntryIsZero(&entries[i]));
  }
  FakeCFeatureLibraryDelete(fake);
}

/* Turns F on in one fake and expects it still off in the other, then goes on using the second
   after the first is deleted. */
static void SeveralFakesKeepTheirOwnState(void) {
  CFeatureLibrary first = FakeCFeatureLibraryNew();
  CFeatureLibrary second = FakeCFeatureLibraryNew();
  const struct VariationsFeature feature = {"F", FEATURE_DISABLED_BY_DEFAULT};
  EXPECT(first != second);
  FakeCFeatureLibrarySetEnabled(first, "F", 1);
  EXPECT(CFeatureLibraryIsEnabledBlocking(first, &feature));
  EXPECT(!CFeatureLibraryIsEnabledBlocking(second, &feature));
  FakeCFeatureLibraryDelete(first);
  FakeCFeatureLibrarySetEnabled(second, "F", 1);
  EXPECT(CFeatureLibraryIsEnabledBlocking(second, &feature));
  FakeCFeatureLibraryDelete(second);
}

/* Runs `body` in a child; expects it to abort with `message` on standard error. */
static void ExpectDeath(const char* what, void (*body)(void), const char* message) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    perror("pipe");
    ++failures;
    return;
  }
  /* Flushes buffered output before the fork, or the child's copy of the buffers could be written
     out a second time. */
  fflush(NULL);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDERR_FILENO);
    body();
    /* Reached only when body did not abort; exit status 0 then fails the signal check in the
       parent. _exit skips the exit handlers and stream flushes inherited from the parent. */
    _exit(0);
  }
  /* The parent's write end must be closed, or read would not see end of file after the child is
     gone. */
  close(pipe_fds[1]);
  char output[4096];
  size_t length = 0;
  ssize_t got;
  while (length < sizeof(output) - 1 &&
         (got = read(pipe_fds[0], output + length, sizeof(output) - 1 - length)) > 0)
    length += (size_t)got;
  output[length] = '\0';
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  /* Dying is not enough: the signal must be SIGABRT and the output must hold the message, so an
     unrelated crash does not pass. */
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT || !strstr(output, message)) {
    fprintf(stderr, "%s: expected an abort with \"%s\", got status %#x and: %s\n", what, message,
            status, output);
    ++failures;
  }
}

static void QueryDuplicateNames(void) {
  CFeatureLibrary fake = FakeCFeatureLibraryNew();
  const struct VariationsFeature one = {"Same", FEATURE_ENABLED_BY_DEFAULT};
  const struct VariationsFeature two = {"Same", FEATURE_DISABLED_BY_DEFAULT};
  const struct VariationsFeature* features[] = {&one, &two};
  struct CFeatureParamsEntry entries[2];
  CFeatureLibraryGetParamsAndEnabledBlocking(fake, features, 2, entries);
}

/* dynamic_cast of a null pointer gives null, so the check in AsFake fails before SetEnabled runs. */
static void ControlANullHandle(void) { FakeCFeatureLibrarySetEnabled(NULL, "F", 1); }

/* The same check fires before the bus is shut down. */
static void DeleteANullHandle(void) { FakeCFeatureLibraryDelete(NULL); }

int main(void) {
  EntriesAreSortedByNameWithTheirParameters();
  ZeroFeaturesWriteNothing();
  StatesSetThroughTheMockFacade();
  AnAllocationFailureAtEachIndexLeavesNothing();
  SeveralFakesKeepTheirOwnState();
  ExpectDeath("duplicate names", QueryDuplicateNames,
              "Check failed: result.size() == num_features");
  ExpectDeath("control with a null handle", ControlANullHandle,
              "Not a handle made by FakeCFeatureLibraryNew");
  ExpectDeath("delete with a null handle", DeleteANullHandle,
              "Not a handle made by FakeCFeatureLibraryNew");
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
