/* The part of the log daemon's input-module interface that imfeedport uses.
 *
 * The daemon ships no development headers, so this header declares only what the module needs:
 * the module entry signature, the object interface, the "glbl", "prop" and "datetime" interfaces,
 * the configuration-parameter structures, the message functions, the batch of messages handed to the
 * daemon at once, and the status codes.
 *
 * Layouts and interface versions must equal those of the installed daemon (8.2302): the daemon
 * fills an interface only when the version the caller puts into it matches its own, and it writes
 * every member of the interface, so each structure below lists all of them in the daemon's order.
 * A member the module never calls keeps a generic function-pointer type.
 */
#ifndef IMFEEDPORT_MODULE_INTERFACE_H
#define IMFEEDPORT_MODULE_INTERFACE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char uchar;
/* The daemon's status type is an enum of int size. */
typedef int rsRetVal;
/* A member of an interface structure that the module never calls. */
typedef void (*if_unused_fn)(void);

/* Status codes. */
enum {
	RS_RET_OK = 0,
	RS_RET_NO_RUN = 3,
	RS_RET_NO_ERRCODE = -1,
	RS_RET_OUT_OF_MEMORY = -6,
	RS_RET_PARAM_ERROR = -1000,
	RS_RET_MODULE_ENTRY_POINT_NOT_FOUND = -1004,
	RS_RET_INCOMPATIBLE = -2003,
	RS_RET_INVALID_VALUE = -2009,
	RS_RET_IO_ERROR = -2027,
	RS_RET_INTERFACE_NOT_SUPPORTED = -2054,
	RS_RET_COULD_NOT_BIND = -2077,
	RS_RET_ACCEPT_ERR = -2106,
	RS_RET_ERR_EPOLL_CTL = -2163,
	RS_RET_EPOLL_CR_FAILED = -2173,
	RS_RET_EPOLL_CTL_FAILED = -2174,
	RS_RET_INTERNAL_ERROR = -2175,
	RS_RET_ERR_CRE_AFUX = -2176,
	RS_RET_MISSING_CNFPARAMS = -2211,
};

/* Opaque daemon objects. */
typedef struct modInfo_s modInfo_t;
typedef struct thrdInfo thrdInfo_t;
typedef struct msg smsg_t;
typedef struct prop_s prop_t;
typedef struct rsconf_s rsconf_t;
typedef struct es_str_s es_str_t;
struct nvlst;

/* The module interface version the daemon asks for and the module provides. */
#define MODULE_INTERFACE_VERSION 6

typedef enum { eMOD_IN = 0 } eModType_t;
typedef enum { eMOD_NOKEEP = 0, eMOD_KEEP = 1 } eModKeepType_t;
/* Feature 2: input termination without thread cancellation. */
typedef enum { sFEATURENonCancelInputTermination = 2 } syslogFeature;
typedef enum { eFLOWCTL_NO_DELAY = 0, eFLOWCTL_LIGHT_DELAY = 1, eFLOWCTL_FULL_DELAY = 2 } flowControl_t;
typedef uint16_t syslog_pri_t;

/* A generic entry point as the query functions pass it around. */
typedef rsRetVal (*entry_point_t)();
typedef rsRetVal (*host_query_t)(uchar *name, entry_point_t *entry);

/* The one exported function of a module. */
rsRetVal modInit(int iIFVersRequested, int *ipIFVersProvided, entry_point_t *pQueryEtryPt,
		 host_query_t pHostQueryEtryPt, modInfo_t *pModInfo);

/* Every interface begins with its version and its loaded state. */
typedef struct interface_s {
	int ifVersion;
	int ifIsLoaded;
} interface_t;

/* The object interface, version 2. */
#define OBJ_IF_VERSION 2
typedef struct obj_if_s {
	int ifVersion;
	int ifIsLoaded;
	rsRetVal (*UseObj)(const char *srcFile, uchar *pObjName, uchar *pObjFile, interface_t *pIf);
	rsRetVal (*ReleaseObj)(const char *srcFile, uchar *pObjName, uchar *pObjFile, interface_t *pIf);
	if_unused_fn InfoConstruct;
	if_unused_fn DestructObjSelf;
	if_unused_fn BeginSerializePropBag;
	if_unused_fn InfoSetMethod;
	if_unused_fn BeginSerialize;
	if_unused_fn SerializeProp;
	if_unused_fn EndSerialize;
	if_unused_fn RegisterObj;
	if_unused_fn UnregisterObj;
	if_unused_fn Deserialize;
	if_unused_fn DeserializePropBag;
	if_unused_fn SetName;
	if_unused_fn GetName;
} obj_if_t;

/* The "glbl" interface, version 10. */
#define GLBL_IF_VERSION 10
typedef struct glbl_if_s {
	int ifVersion;
	int ifIsLoaded;
	if_unused_fn GetWorkDir;
	int (*GetMaxLine)(rsconf_t *cnf);
	if_unused_fn GetOptimizeUniProc, SetOptimizeUniProc;
	if_unused_fn GetPreserveFQDN, SetPreserveFQDN;
	if_unused_fn GetLocalFQDNName, SetLocalFQDNName;
	if_unused_fn GetmainqCnfObj, SetmainqCnfObj;
	uchar *(*GetLocalHostName)(void);
	if_unused_fn SetLocalHostName;
	if_unused_fn GetLocalDomain, SetLocalDomain;
	if_unused_fn GenerateLocalHostNameProperty;
	prop_t *(*GetLocalHostNameProp)(void);
	int (*GetGlobalInputTermState)(void);
	if_unused_fn SetGlobalInputTermination;
	if_unused_fn GetFdSetSize, SetFdSetSize;
	if_unused_fn GetLocalHostIP;
	if_unused_fn GetSourceIPofLocalClient;
	if_unused_fn SetSourceIPofLocalClient;
	if_unused_fn GetDropMalPTRMsgs, SetDropMalPTRMsgs;
	if_unused_fn GetDfltNetstrmDrvrCAF, SetDfltNetstrmDrvrCAF;
	if_unused_fn GetDfltNetstrmDrvrCertFile, SetDfltNetstrmDrvrCertFile;
	if_unused_fn GetDfltNetstrmDrvrKeyFile, SetDfltNetstrmDrvrKeyFile;
	if_unused_fn GetDfltNetstrmDrvr, SetDfltNetstrmDrvr;
	if_unused_fn GetDefPFFamily, SetDefPFFamily;
	if_unused_fn GetDisableDNS, SetDisableDNS;
	if_unused_fn GetNetstrmDrvrCAExtraFiles, SetNetstrmDrvrCAExtraFiles;
	if_unused_fn GetParserControlCharacterEscapePrefix, SetParserControlCharacterEscapePrefix;
	if_unused_fn GetParserDropTrailingLFOnReception, SetParserDropTrailingLFOnReception;
	if_unused_fn GetParserEscapeControlCharactersOnReceive, SetParserEscapeControlCharactersOnReceive;
	if_unused_fn GetParserSpaceLFOnReceive, SetParserSpaceLFOnReceive;
	if_unused_fn GetParserEscape8BitCharactersOnReceive, SetParserEscape8BitCharactersOnReceive;
	if_unused_fn GetParserEscapeControlCharacterTab, SetParserEscapeControlCharacterTab;
	if_unused_fn GetParserEscapeControlCharactersCStyle, SetParserEscapeControlCharactersCStyle;
	if_unused_fn GetParseHOSTNAMEandTAG, SetParseHOSTNAMEandTAG;
	if_unused_fn GetOptionDisallowWarning, SetOptionDisallowWarning;
} glbl_if_t;

/* The "prop" interface, version 1. */
#define PROP_IF_VERSION 1
typedef struct prop_if_s {
	int ifVersion;
	int ifIsLoaded;
	if_unused_fn DebugPrint;
	if_unused_fn Construct;
	if_unused_fn ConstructFinalize;
	rsRetVal (*Destruct)(prop_t **ppThis);
	if_unused_fn SetString;
	if_unused_fn GetString;
	if_unused_fn GetStringLen;
	if_unused_fn AddRef;
	rsRetVal (*CreateStringProp)(prop_t **ppThis, const uchar *psz, const int len);
	if_unused_fn CreateOrReuseStringProp;
} prop_if_t;

/* The daemon's broken-down time stamp. */
struct syslogTime {
	char timeType;
	char month;
	char day;
	char wday;
	char hour;
	char minute;
	char second;
	char secfracPrecision;
	char OffsetMinute;
	char OffsetHour;
	char OffsetMode;
	short year;
	int secfrac;
	char inUTC;
};
#define TIME_IN_LOCALTIME 0

/* The "datetime" interface, version 11. */
#define DATETIME_IF_VERSION 11
typedef struct datetime_if_s {
	int ifVersion;
	int ifIsLoaded;
	void (*getCurrTime)(struct syslogTime *t, time_t *ttSeconds, const int inUTC);
	if_unused_fn ParseTIMESTAMP3339;
	if_unused_fn ParseTIMESTAMP3164;
	if_unused_fn formatTimestampToMySQL;
	if_unused_fn formatTimestampToPgSQL;
	if_unused_fn formatTimestamp3339;
	if_unused_fn formatTimestamp3164;
	if_unused_fn formatTimestampSecFrac;
	if_unused_fn GetTime;
	if_unused_fn timeval2syslogTime;
	if_unused_fn formatTimestampUnix;
	if_unused_fn syslogTime2time_t;
	if_unused_fn formatUnixTimeFromTime_t;
} datetime_if_t;

/* Configuration parameters (module(...) statements). */
#define CNFPARAMBLK_VERSION 1
/* The parameter type "string" of the daemon's handler types. */
#define eCmdHdlrString 14

struct cnfparamdescr {
	const char *name;
	int type;
	unsigned flags;
};

struct cnfparamblk {
	unsigned short version;
	unsigned short nParams;
	struct cnfparamdescr *descr;
};

struct svar {
	union {
		es_str_t *estr;
		void *ar;
		long long n;
		void *json;
	} d;
	char datatype;
};

struct cnfparamvals {
	struct svar val;
	unsigned char bUsed;
};

/* Functions and data of the daemon's process, bound when the module is loaded. */
extern rsconf_t *runConf;
void LogError(const int iErrno, const int iErrCode, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
void r_dbgprintf(const char *srcname, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dbgSetThrdName(const uchar *pszName);
struct cnfparamvals *nvlstGetParams(struct nvlst *lst, struct cnfparamblk *params,
				    struct cnfparamvals *vals);
void cnfparamvalsDestruct(const struct cnfparamvals *paramvals, const struct cnfparamblk *blk);
rsRetVal msgConstructWithTime(smsg_t **ppThis, const struct syslogTime *stTime, const time_t ttGenTime);
rsRetVal msgDestruct(smsg_t **ppM);
void MsgSetMSGoffs(smsg_t *pMsg, int offs);
rsRetVal MsgSetFlowControlType(smsg_t *pMsg, flowControl_t eFlowCtl);
void MsgSetRcvFrom(smsg_t *pMsg, prop_t *prop);
void MsgSetHOSTNAME(smsg_t *pMsg, const uchar *pszHOSTNAME, const int lenHOSTNAME);
void MsgSetInputName(smsg_t *pMsg, prop_t *prop);
void MsgSetTAG(smsg_t *pMsg, const uchar *pszBuf, const size_t lenBuf);
void msgSetPRI(smsg_t *pMsg, syslog_pri_t pri);
void MsgSetRawMsg(smsg_t *pMsg, const char *pszRawMsg, const size_t lenMsg);
/* A batch of messages for multiSubmitMsg2: the daemon's fields are shorts (ints crash it). */
typedef struct multi_submit_s {
	short maxElem;
	short nElem;
	smsg_t **ppMsgs;
} multi_submit_t;
rsRetVal multiSubmitMsg2(multi_submit_t *pMultiSub);
/* From the daemon's string library. */
char *es_str2cstr(es_str_t *s, const char *nulEsc);

#ifdef __cplusplus
}
#endif

#endif
