/*
 * Answers the module's calls in-process and records what arrives. Interfaces come in two steps:
 * HostQuery hands out ObjGetObjInterface, whose UseObj fills the glbl, prop and datetime tables,
 * while the extern "C" functions are bound by symbol. A message is built by msgConstructWithTime,
 * filled in by the setters, then copied into the shared State and deleted by multiSubmitMsg2. The
 * same State holds the failures to simulate, so a test calls Reset, changes settings and then
 * drives the module. The mutex guards the recorded lists; settings such as failing_interface are
 * read without it and must be in place before other threads run.
 */
#include "fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct prop_s {
  std::string text;
};
struct msg {
  fake_host::Message m;
};
struct es_str_s {
  std::string text;
};
struct rsconf_s {
  int unused;
};

namespace fake_host {
namespace {

prop_s local_host_name_prop{"fakehost"};
rsconf_s the_config{};
constexpr rsRetVal kEntryPointNotFound = -1003;

int GetMaxLine(rsconf_t*) { return state().max_line; }
uchar* GetLocalHostName() { return reinterpret_cast<uchar*>(const_cast<char*>("fakehost")); }
prop_t* GetLocalHostNameProp() { return &local_host_name_prop; }
int GetGlobalInputTermState() { return state().terminating ? 1 : 0; }

rsRetVal PropDestruct(prop_t** prop) {
  // Fits properties made by CreateStringProp; local_host_name_prop is a static object and must not
  // be passed here.
  delete *prop;
  *prop = nullptr;
  return RS_RET_OK;
}
rsRetVal CreateStringProp(prop_t** prop, const uchar* text, const int len) {
  *prop = new prop_s{std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(len))};
  return RS_RET_OK;
}

// The seconds are a call count, not real time: after Reset the first call yields 1 and the second
// 2, so a test can tell which clock reading a message carries.
void GetCurrTime(struct syslogTime* t, time_t* seconds, const int in_utc) {
  std::memset(t, 0, sizeof(*t));
  t->timeType = 2;
  t->year = 2024;
  t->inUTC = static_cast<char>(in_utc);
  *seconds = ++state().clock_ticks;
}

// Copies a whole function table but puts back the version the caller asked for, since `filled`
// starts zeroed and would overwrite it with 0.
template <typename If>
void Fill(If* interface_struct, const If& filled) {
  const int version = interface_struct->ifVersion;
  *interface_struct = filled;
  interface_struct->ifVersion = version;
  interface_struct->ifIsLoaded = 1;
}

rsRetVal UseObj(const char*, uchar* name_bytes, uchar*, interface_t* pIf) {
  const std::string name(reinterpret_cast<const char*>(name_bytes));
  State& s = state();
  if (name == s.failing_interface) return s.failing_interface_status;
  if (name == "glbl") {
    // The version is compared before the cast because Fill writes a complete glbl_if_t through
    // pIf, so the caller's struct must have that layout.
    if (pIf->ifVersion != GLBL_IF_VERSION) return RS_RET_INTERFACE_NOT_SUPPORTED;
    glbl_if_t g{};
    g.GetMaxLine = GetMaxLine;
    g.GetLocalHostName = GetLocalHostName;
    g.GetLocalHostNameProp = GetLocalHostNameProp;
    g.GetGlobalInputTermState = GetGlobalInputTermState;
    Fill(reinterpret_cast<glbl_if_t*>(pIf), g);
  } else if (name == "prop") {
    if (pIf->ifVersion != PROP_IF_VERSION) return RS_RET_INTERFACE_NOT_SUPPORTED;
    prop_if_t p{};
    p.Destruct = PropDestruct;
    p.CreateStringProp = CreateStringProp;
    Fill(reinterpret_cast<prop_if_t*>(pIf), p);
  } else if (name == "datetime") {
    if (pIf->ifVersion != DATETIME_IF_VERSION) return RS_RET_INTERFACE_NOT_SUPPORTED;
    datetime_if_t d{};
    d.getCurrTime = GetCurrTime;
    Fill(reinterpret_cast<datetime_if_t*>(pIf), d);
  } else {
    return RS_RET_INTERFACE_NOT_SUPPORTED;
  }
  // Reached on success alone, so `used` lists the interfaces really handed out, in order, and can
  // be compared with `released`.
  std::lock_guard lock(s.mu);
  s.used.push_back(name);
  return RS_RET_OK;
}

rsRetVal ReleaseObj(const char*, uchar* name, uchar*, interface_t*) {
  std::lock_guard lock(state().mu);
  state().released.emplace_back(reinterpret_cast<const char*>(name));
  return RS_RET_OK;
}

rsRetVal ObjGetObjInterface(obj_if_t* pIf) {
  if (pIf->ifVersion != OBJ_IF_VERSION) return RS_RET_INTERFACE_NOT_SUPPORTED;
  pIf->UseObj = UseObj;
  pIf->ReleaseObj = ReleaseObj;
  return RS_RET_OK;
}

rsRetVal RegCfSysLineHdlr() { return RS_RET_OK; }

std::string Format(const char* fmt, va_list args) {
  char buffer[4096];
  // Output longer than 4095 characters is cut, which matters when a test compares a whole report
  // text.
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  return buffer;
}

}  // namespace

State& state() {
  static State s;
  return s;
}

// State holds a mutex and atomics and cannot be assigned as a whole, so each field is restored by
// hand; a new field needs a line here or its value leaks into the next test.
void Reset() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.submitted.clear();
  s.reports.clear();
  s.debug_lines.clear();
  s.used.clear();
  s.released.clear();
  s.max_line = 8096;
  s.terminating = false;
  s.clock_ticks = 0;
  s.host_query_status = RS_RET_OK;
  s.offer_obj_interface = true;
  s.failing_interface.clear();
  s.failing_interface_status = RS_RET_OK;
  s.params_unavailable = false;
  s.submit_status = RS_RET_OK;
  s.path_param.reset();
}

std::vector<Report> State::Reports() {
  // Returns a copy made under the lock, so the caller can walk it while module threads go on
  // reporting.
  std::lock_guard lock(mu);
  return reports;
}

std::vector<Message> State::Submitted() {
  std::lock_guard lock(mu);
  return submitted;
}

bool State::HasReport(int code, const std::string& text) {
  // Reports() takes the mutex, which is not recursive, so the caller must not hold it.
  for (const Report& r : Reports())
    if (r.code == code && r.text == text) return true;
  return false;
}

rsRetVal HostQuery(uchar* name_bytes, entry_point_t* entry) {
  const std::string name(reinterpret_cast<const char*>(name_bytes));
  State& s = state();
  *entry = nullptr;
  if (name == "objGetObjInterface") {
    if (s.host_query_status != RS_RET_OK) return s.host_query_status;
    // With offer_obj_interface off, the query still returns RS_RET_OK but leaves the entry null, a
    // separate case from a failing status.
    if (s.offer_obj_interface) *entry = FnCast<entry_point_t>(ObjGetObjInterface);
    return RS_RET_OK;
  }
  if (name == "regCfSysLineHdlr") {
    *entry = FnCast<entry_point_t>(RegCfSysLineHdlr);
    return RS_RET_OK;
  }
  return kEntryPointNotFound;
}

const prop_t* LocalHostNameProp() { return &local_host_name_prop; }

}  // namespace fake_host

// ---- the daemon's functions and data, bound by the module at load time ----
extern "C" {

rsconf_t* runConf = &fake_host::the_config;

void LogError(const int iErrno, const int iErrCode, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = fake_host::Format(fmt, args);
  va_end(args);
  std::lock_guard lock(fake_host::state().mu);
  fake_host::state().reports.push_back({iErrno, iErrCode, std::move(text)});
}

void r_dbgprintf(const char*, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = fake_host::Format(fmt, args);
  va_end(args);
  std::lock_guard lock(fake_host::state().mu);
  fake_host::state().debug_lines.push_back(std::move(text));
}

void dbgSetThrdName(const uchar*) {}

struct cnfparamvals* nvlstGetParams(struct nvlst*, struct cnfparamblk* params, struct cnfparamvals* vals) {
  fake_host::State& s = fake_host::state();
  // Only the form that allocates a new array is supported; a call passing existing values gets
  // null.
  if (s.params_unavailable || vals != nullptr) return nullptr;
  // calloc leaves bUsed at 0 for parameters that are not set, and cnfparamvalsDestruct relies on
  // that to skip them.
  auto* out = static_cast<cnfparamvals*>(std::calloc(params->nParams, sizeof(cnfparamvals)));
  for (int i = 0; i < params->nParams; i++) {
    if (std::strcmp(params->descr[i].name, "path") == 0 && s.path_param) {
      out[i].val.datatype = 'S';
      out[i].val.d.estr = new es_str_s{*s.path_param};
      out[i].bUsed = 1;
    }
  }
  return out;
}

void cnfparamvalsDestruct(const struct cnfparamvals* vals, const struct cnfparamblk* params) {
  for (int i = 0; i < params->nParams; i++)
    if (vals[i].bUsed) delete vals[i].val.d.estr;
  std::free(const_cast<cnfparamvals*>(vals));
}

// The copy comes from malloc, so the caller releases it with free.
char* es_str2cstr(es_str_t* s, const char*) { return strdup(s->text.c_str()); }

rsRetVal msgConstructWithTime(smsg_t** out, const struct syslogTime*, const time_t generated) {
  *out = new msg{};
  (*out)->m.generated = generated;
  return RS_RET_OK;
}

rsRetVal msgDestruct(smsg_t** m) {
  delete *m;
  *m = nullptr;
  return RS_RET_OK;
}

void MsgSetMSGoffs(smsg_t* m, int offs) { m->m.offset = offs; }
rsRetVal MsgSetFlowControlType(smsg_t* m, flowControl_t flow) {
  m->m.flow_control = flow;
  return RS_RET_OK;
}
// Keeps the pointer itself, so a test can check identity against LocalHostNameProp().
void MsgSetRcvFrom(smsg_t* m, prop_t* p) { m->m.rcvfrom = p; }
void MsgSetHOSTNAME(smsg_t* m, const uchar* name, const int len) {
  m->m.hostname.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(len));
}
// Copies the text, because the module may destroy its property before the test looks at the
// message.
void MsgSetInputName(smsg_t* m, prop_t* p) { m->m.input_name = p->text; }
void MsgSetTAG(smsg_t* m, const uchar* tag, const size_t len) {
  m->m.tag.assign(reinterpret_cast<const char*>(tag), len);
}
void msgSetPRI(smsg_t* m, syslog_pri_t pri) { m->m.pri = pri; }
void MsgSetRawMsg(smsg_t* m, const char* raw, const size_t len) { m->m.raw.assign(raw, len); }

// Like the daemon's queue, takes the messages in order and stops at the first it cannot take; the
// batch is the daemon's either way.
rsRetVal multiSubmitMsg2(multi_submit_t* batch) {
  fake_host::State& s = fake_host::state();
  rsRetVal status = RS_RET_OK;
  for (int i = 0; i < batch->nElem; i++) {
    if (status == RS_RET_OK) {
      std::lock_guard lock(s.mu);
      // The message that meets the refusal is recorded too: with a failing submit_status and three
      // elements, one is stored and all three are deleted.
      s.submitted.push_back(batch->ppMsgs[i]->m);
      status = s.submit_status;
    }
    delete batch->ppMsgs[i];
  }
  // Emptying the batch lets the caller refill it and keeps it from touching the deleted messages.
  batch->nElem = 0;
  return status;
}

}  // extern "C"
