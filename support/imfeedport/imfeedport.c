/* imfeedport: an input module of the system log daemon.
 *
 * The module listens on one UNIX stream socket, named by the module parameter "path". A
 * connection begins with header lines up to a bare newline ("TAG=" sets the tag, "PRIORITY="
 * the priority); every later non-empty line becomes one log message of the daemon.
 *
 * The daemon runs runInput() on one of its input threads. All module state is touched only by
 * that thread and by the daemon's configuration and shutdown calls, which the daemon orders
 * before and after the input run. Only modInit is exported; every daemon function is bound from
 * the daemon's process when it loads the module.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "module_interface.h"

#define MODULE_NAME "imfeedport"
/* The name under which the module registers itself with the daemon's object system. */
#define MODULE_SOURCE_NAME "imfeedport.c"

/* Up to this many epoll events per wait. */
#define MAX_EVENTS 128
/* Size of one receive. */
#define RECV_BUFFER_SIZE 131072
/* Input ready, edge-triggered, one-shot: served by one pass at a time, re-armed afterwards. */
#define EPOLL_ENTRY_EVENTS (EPOLLIN | EPOLLET | EPOLLONESHOT)
/* Header lines are cut to this many bytes (and below the line buffer's size). */
#define MAX_HEADER_LINE 256
/* The smallest maximum line length the line assembler works with. */
#define MIN_MAX_LINE 80
/* Messages handed to the daemon at once (see SubmitBatch). */
#define SUBMIT_BATCH_SIZE 1024
/* While the process is out of descriptors the listener rests this long before the next accept. */
#define ACCEPT_BACKOFF_MS 250

/* A check of an invariant: a failure is a fault of the caller or of this module. */
#define CHECK(cond)                                                                                \
	do {                                                                                       \
		if (!(cond)) {                                                                     \
			fprintf(stderr, MODULE_NAME ": check failed: %s (%s:%d)\n", #cond,         \
				MODULE_SOURCE_NAME, __LINE__);                                     \
			abort();                                                                   \
		}                                                                                  \
	} while (0)

typedef enum { EPOLL_ENTRY_SERVER = 0, EPOLL_ENTRY_SESSION = 1 } epoll_entry_type_t;

typedef struct epoll_entry {
	epoll_entry_type_t type;
	struct epoll_event event;
	void *owner;
} epoll_entry_t;

typedef struct session session_t;

typedef struct server {
	int sock;
	char *path;
	prop_t *input_name;
	epoll_entry_t *epoll_entry;
	session_t *pSessions;
} server_t;

enum { SESSION_HEADER = 0, SESSION_BODY = 1 };

struct session {
	int sock;
	epoll_entry_t *epoll_entry;
	session_t *prev; /* the newer neighbour; none at the head */
	session_t *next; /* the older neighbour */
	server_t *server;
	int state;
	char *line;
	int line_len;
	int iMaxLine;
	char *tag;
	size_t tag_len;
	uint16_t priority;
};

typedef struct modConfData_s {
	rsconf_t *pConf;
	char *path;
} modConfData_t;

static obj_if_t obj = {.ifVersion = OBJ_IF_VERSION, .ifIsLoaded = 0};
static glbl_if_t glbl = {.ifVersion = GLBL_IF_VERSION, .ifIsLoaded = 0};
static prop_if_t prop = {.ifVersion = PROP_IF_VERSION, .ifIsLoaded = 0};
static datetime_if_t datetime = {.ifVersion = DATETIME_IF_VERSION, .ifIsLoaded = 0};
static rsRetVal (*omsdRegCFSLineHdlr)();

static modConfData_t *loadModConf;
static server_t *g_server;
static int g_epoll_fd = -1;
/* Set while the listener rests after running out of descriptors, with the time it wakes. */
static int g_accept_paused;
static struct timespec g_accept_resume;
/* Messages made but not yet handed to the daemon. They all come from the session being served: the
 * batch is submitted when full, and always before that session is re-armed or destroyed, so no
 * message waits for more input and a failed submission is the served session's. */
static smsg_t *g_batch_msgs[SUBMIT_BATCH_SIZE];
static multi_submit_t g_batch = {.maxElem = SUBMIT_BATCH_SIZE, .nElem = 0, .ppMsgs = g_batch_msgs};

static struct cnfparamdescr modpdescr[] = {
	{"path", eCmdHdlrString, 0},
};
static struct cnfparamblk modpblk = {CNFPARAMBLK_VERSION, sizeof(modpdescr) / sizeof(modpdescr[0]),
				     modpdescr};

static rsRetVal modExit(void);

/* ---- epoll entries ---- */

static rsRetVal AddEpollEntry(epoll_entry_type_t type, void *owner, int fd, epoll_entry_t **out)
{
	epoll_entry_t *entry = calloc(1, sizeof(*entry));
	if (entry == NULL)
		return RS_RET_OUT_OF_MEMORY;
	entry->type = type;
	entry->owner = owner;
	entry->event.events = EPOLL_ENTRY_EVENTS;
	entry->event.data.ptr = entry;
	*out = entry;
	if (g_epoll_fd < 0 || fd < 0) {
		LogError(0, RS_RET_EPOLL_CTL_FAILED,
			 MODULE_NAME ": Epoll can't be called, since the FD is invalid.");
		return RS_RET_EPOLL_CTL_FAILED;
	}
	if (epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, fd, &entry->event) != 0) {
		LogError(errno, RS_RET_EPOLL_CTL_FAILED, MODULE_NAME ": error on adding epoll entry");
		return RS_RET_EPOLL_CTL_FAILED;
	}
	return RS_RET_OK;
}

static void RearmEpollEntry(epoll_entry_t *entry, int fd)
{
	entry->event.events = EPOLL_ENTRY_EVENTS;
	if (epoll_ctl(g_epoll_fd, EPOLL_CTL_MOD, fd, &entry->event) != 0)
		LogError(errno, RS_RET_ERR_EPOLL_CTL, MODULE_NAME ": error on epoll_ctl().");
}

static rsRetVal SetNonBlocking(int fd, const char *get_error, const char *set_error)
{
	int flags = fcntl(fd, F_GETFL, 0);
	if (flags == -1) {
		LogError(errno, RS_RET_IO_ERROR, get_error, fd);
		return RS_RET_IO_ERROR;
	}
	if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
		LogError(errno, RS_RET_IO_ERROR, set_error, fd);
		return RS_RET_IO_ERROR;
	}
	return RS_RET_OK;
}

/* ---- sessions ---- */

static void CloseAndDestroySession(session_t *session)
{
	server_t *server = session->server;
	if (session->sock >= 0)
		close(session->sock);
	if (server->pSessions == session) {
		CHECK(session->prev == NULL);
		server->pSessions = session->next;
	} else if (session->prev != NULL) {
		session->prev->next = session->next;
	}
	if (session->next != NULL)
		session->next->prev = session->prev;
	free(session->tag);
	free(session->epoll_entry);
	free(session->line);
	free(session);
}

/* Header line handling: the line is given without its final newline. */
static rsRetVal HandleHeaderLine(session_t *session, const char *line, size_t len)
{
	size_t max = (size_t)session->iMaxLine - 1;
	if (max > MAX_HEADER_LINE)
		max = MAX_HEADER_LINE;
	if (len > max)
		len = max;
	if (len <= 4)
		return RS_RET_OK;

	static const char tag_key[] = "TAG=";
	static const char priority_key[] = "PRIORITY=";
	const size_t tag_key_len = sizeof(tag_key) - 1;
	const size_t priority_key_len = sizeof(priority_key) - 1;

	if (memcmp(line, tag_key, tag_key_len) == 0) {
		size_t text_len = len - tag_key_len;
		char *tag = malloc(text_len + 2);
		if (tag == NULL)
			return RS_RET_OUT_OF_MEMORY;
		for (size_t i = 0; i < text_len; i++) {
			unsigned char c = (unsigned char)line[tag_key_len + i];
			tag[i] = (c > 0x20 && c < 0x7f) ? (char)c : '_';
		}
		tag[text_len] = ':';
		tag[text_len + 1] = '\0';
		free(session->tag);
		session->tag = tag;
		session->tag_len = text_len + 1;
	} else if (len > priority_key_len && memcmp(line, priority_key, priority_key_len) == 0) {
		char digit = line[priority_key_len];
		if (len == priority_key_len + 1 && digit >= '0' && digit <= '7')
			session->priority = (uint16_t)(digit - '0');
		else
			session->priority = 7;
	}
	return RS_RET_OK;
}

/* Hands the batched messages to the daemon in one call, which takes the main queue's lock and
 * wakes its worker once for all of them. The messages are the daemon's from then on, whatever the
 * result. */
static rsRetVal SubmitBatch(void)
{
	if (g_batch.nElem == 0)
		return RS_RET_OK;
	const rsRetVal ret = multiSubmitMsg2(&g_batch);
	g_batch.nElem = 0;
	return ret;
}

/* Makes one message of a line (without its newline) and adds it to the batch. */
static rsRetVal EmitLine(session_t *session, const char *text, size_t len, const struct syslogTime *st,
			 time_t tt)
{
	if (len == 0)
		return RS_RET_OK;
	smsg_t *msg = NULL;
	rsRetVal ret = msgConstructWithTime(&msg, st, tt);
	if (ret != RS_RET_OK)
		return ret;
	MsgSetMSGoffs(msg, 0);
	ret = MsgSetFlowControlType(msg, eFLOWCTL_LIGHT_DELAY);
	if (ret != RS_RET_OK) {
		msgDestruct(&msg);
		return ret;
	}
	MsgSetRcvFrom(msg, glbl.GetLocalHostNameProp());
	const uchar *host = glbl.GetLocalHostName();
	MsgSetHOSTNAME(msg, host, (int)strlen((const char *)host));
	MsgSetInputName(msg, session->server->input_name);
	MsgSetTAG(msg, (const uchar *)(session->tag != NULL ? session->tag : ""), session->tag_len);
	msgSetPRI(msg, session->priority);
	MsgSetRawMsg(msg, text, len);
	g_batch.ppMsgs[g_batch.nElem++] = msg;
	return g_batch.nElem == g_batch.maxElem ? SubmitBatch() : RS_RET_OK;
}

/* Appends bytes to the session's line buffer, as far as it has room. */
static void AppendToLine(session_t *session, const char *data, size_t len)
{
	const size_t room = (size_t)(session->iMaxLine - session->line_len);
	if (len > room)
		len = room;
	memcpy(session->line + session->line_len, data, len);
	session->line_len += (int)len;
}

/* Handles the header line in the line buffer. */
static rsRetVal EndHeaderLine(session_t *session)
{
	rsRetVal ret = RS_RET_OK;
	if (session->line_len == 1 && session->line[0] == '\n') {
		session->state = SESSION_BODY;
	} else {
		size_t len = (size_t)session->line_len;
		if (session->line[len - 1] == '\n')
			len--;
		ret = HandleHeaderLine(session, session->line, len);
	}
	session->line_len = 0;
	return ret;
}

/* Feeds received bytes to the session's line assembler: header lines up to the bare newline, then
 * one message per body line; a body line that fills the line buffer is sent as it is, and the bytes
 * after it start the next message. Returns non-zero when the session was destroyed. */
static int ProcessReceived(session_t *session, const char *data, size_t size, const struct syslogTime *st,
			   time_t tt)
{
	const char *const end = data + size;
	while (data < end) {
		if (session->state == SESSION_HEADER) {
			/* Bytes beyond the buffer's room are dropped up to the newline. */
			const char *nl = memchr(data, '\n', (size_t)(end - data));
			const char *stop = nl != NULL ? nl + 1 : end;
			AppendToLine(session, data, (size_t)(stop - data));
			data = stop;
			if (nl != NULL && EndHeaderLine(session) != RS_RET_OK)
				goto failed;
			continue;
		}

		size_t scan = (size_t)(session->iMaxLine - session->line_len);
		if (scan > (size_t)(end - data))
			scan = (size_t)(end - data);
		const char *nl = memchr(data, '\n', scan);
		const size_t take = nl != NULL ? (size_t)(nl - data) + 1 : scan;
		const int fills = session->line_len + (int)take == session->iMaxLine;
		if (nl == NULL && !fills) {
			AppendToLine(session, data, take);
			break;
		}
		if (fills)
			LogError(0, RS_RET_NO_ERRCODE,
				 MODULE_NAME ": received line is longer than the maximum line length. "
					     "Line will be splitted.");
		const char *text = data;
		size_t len = take;
		if (session->line_len > 0) {
			/* The line began in an earlier chunk. */
			AppendToLine(session, data, take);
			text = session->line;
			len = (size_t)session->line_len;
		}
		data += take;
		session->line_len = 0;
		if (text[len - 1] == '\n')
			len--;
		if (EmitLine(session, text, len, st, tt) != RS_RET_OK)
			goto failed;
	}
	return 0;

failed:
	SubmitBatch();
	CloseAndDestroySession(session);
	return 1;
}

/* Reads the session's socket until it would block, then submits the batch and re-arms the socket;
 * on peer close or a read error, submits the batch and destroys the session. */
static void ServeSession(session_t *session)
{
	static char buffer[RECV_BUFFER_SIZE];
	for (;;) {
		ssize_t got = recv(session->sock, buffer, sizeof(buffer), 0);
		if (got < 0 && errno == EINTR)
			continue;
		if (got == 0) {
			SubmitBatch();
			CloseAndDestroySession(session);
			return;
		}
		if (got < 0) {
			const int err = errno;
			const rsRetVal submitted = SubmitBatch();
			if (err == EAGAIN || err == EWOULDBLOCK) {
				if (submitted == RS_RET_OK)
					RearmEpollEntry(session->epoll_entry, session->sock);
				else
					CloseAndDestroySession(session);
			} else {
				LogError(err, RS_RET_IO_ERROR, MODULE_NAME ": error on recv().");
				CloseAndDestroySession(session);
			}
			return;
		}
		struct syslogTime st;
		time_t tt;
		datetime.getCurrTime(&st, &tt, TIME_IN_LOCALTIME);
		if (ProcessReceived(session, buffer, (size_t)got, &st, tt))
			return;
	}
}

static void PauseAccepting(void)
{
	g_accept_paused = 1;
	clock_gettime(CLOCK_MONOTONIC, &g_accept_resume);
	g_accept_resume.tv_nsec += (long)ACCEPT_BACKOFF_MS * 1000000L;
	g_accept_resume.tv_sec += g_accept_resume.tv_nsec / 1000000000L;
	g_accept_resume.tv_nsec %= 1000000000L;
}

/* Accepts one connection into a new session. Returns non-zero while the accept pass goes on. */
static int CreateSession(server_t *server)
{
	session_t *session = calloc(1, sizeof(*session));
	if (session == NULL)
		return 0;
	session->sock = -1;
	session->server = server;
	session->state = SESSION_HEADER;
	session->priority = 6;
	session->iMaxLine = glbl.GetMaxLine(runConf);
	if (session->iMaxLine >= MIN_MAX_LINE) {
		session->line = malloc((size_t)session->iMaxLine);
		if (session->line == NULL) {
			free(session);
			return 0;
		}
	}
	session->next = server->pSessions;
	if (server->pSessions != NULL)
		server->pSessions->prev = session;
	server->pSessions = session;

	if (glbl.GetGlobalInputTermState()) {
		CloseAndDestroySession(session);
		return 0;
	}

	int fd;
	do {
		fd = accept(server->sock, NULL, NULL);
	} while (fd < 0 && errno == EINTR);
	if (fd < 0) {
		const int err = errno;
		if (err == EAGAIN || err == EWOULDBLOCK || err == EMFILE) {
			if (err == EMFILE)
				PauseAccepting();
			CloseAndDestroySession(session);
			return 0;
		}
		LogError(err, RS_RET_ACCEPT_ERR, MODULE_NAME ": error on accepting connection on server socket");
		if (err == ENFILE)
			PauseAccepting();
		goto failed;
	}
	session->sock = fd;

	if (session->iMaxLine < MIN_MAX_LINE) {
		LogError(0, RS_RET_INVALID_VALUE,
			 MODULE_NAME ": the daemon's maximum line length %d is below %d, connection refused.",
			 session->iMaxLine, MIN_MAX_LINE);
		CloseAndDestroySession(session);
		return 1;
	}

	if (SetNonBlocking(fd, MODULE_NAME ": error on getting sock flags on accepted sock %d",
			   MODULE_NAME ": error on setting fcntl(O_NONBLOCK) on accepted sock %d") != RS_RET_OK)
		goto failed;
	if (AddEpollEntry(EPOLL_ENTRY_SESSION, session, fd, &session->epoll_entry) != RS_RET_OK)
		goto failed;
	return 1;

failed:
	LogError(0, RS_RET_NO_ERRCODE, MODULE_NAME ": connection could not be established.");
	if (session->sock >= 0) {
		close(session->sock);
		session->sock = -1;
	}
	LogError(0, RS_RET_IO_ERROR, MODULE_NAME ": error on AcceptConnection().");
	CloseAndDestroySession(session);
	return 0;
}

static void ServeServer(server_t *server)
{
	while (CreateSession(server))
		;
	if (!g_accept_paused)
		RearmEpollEntry(server->epoll_entry, server->sock);
}

/* The wait's time-out: none, or until the resting listener is due again. */
static int WaitTimeout(void)
{
	if (!g_accept_paused)
		return -1;
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long ms = (long long)(g_accept_resume.tv_sec - now.tv_sec) * 1000 +
		       (g_accept_resume.tv_nsec - now.tv_nsec) / 1000000;
	if (ms <= 0)
		return 0;
	return (int)ms + 1;
}

static void ResumeAcceptingWhenDue(void)
{
	if (!g_accept_paused || WaitTimeout() > 0)
		return;
	g_accept_paused = 0;
	if (g_server != NULL)
		RearmEpollEntry(g_server->epoll_entry, g_server->sock);
}

/* ---- server ---- */

static void DestroyServer(server_t *server)
{
	if (server->sock >= 0)
		close(server->sock);
	while (server->pSessions != NULL)
		CloseAndDestroySession(server->pSessions);
	if (server->input_name != NULL)
		prop.Destruct(&server->input_name);
	free(server->epoll_entry);
	free(server->path);
	free(server);
}

static rsRetVal CreateServer(const char *path)
{
	rsRetVal ret;
	CHECK(g_server == NULL);
	if (path == NULL) {
		LogError(0, RS_RET_MISSING_CNFPARAMS,
			 MODULE_NAME ": no socket path set, the module parameter \"path\" is required.");
		return RS_RET_MISSING_CNFPARAMS;
	}
	server_t *server = calloc(1, sizeof(*server));
	if (server == NULL)
		return RS_RET_OUT_OF_MEMORY;
	server->sock = -1;
	server->path = strdup(path);
	if (server->path == NULL) {
		free(server);
		return RS_RET_OUT_OF_MEMORY;
	}
	ret = prop.CreateStringProp(&server->input_name, (const uchar *)MODULE_NAME, sizeof(MODULE_NAME) - 1);
	if (ret != RS_RET_OK) {
		server->input_name = NULL;
		DestroyServer(server);
		return ret;
	}

	g_server = server;
	CHECK(g_epoll_fd == -1);
	g_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (g_epoll_fd < 0) {
		LogError(errno, RS_RET_EPOLL_CR_FAILED, MODULE_NAME ": error on epoll_create()");
		ret = RS_RET_NO_RUN;
		goto failed;
	}

	server->sock = socket(AF_UNIX, SOCK_STREAM, 0);
	if (server->sock < 0) {
		LogError(errno, RS_RET_ERR_CRE_AFUX, MODULE_NAME ": error on creating server socket");
		ret = RS_RET_ERR_CRE_AFUX;
		goto failed;
	}

	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	const size_t path_len = strlen(path);
	/* A longer path would be cut, and the path unlinked at shutdown would be another one. */
	if (path_len > sizeof(addr.sun_path) - 1) {
		LogError(ENAMETOOLONG, RS_RET_COULD_NOT_BIND, MODULE_NAME ": error on binding server socket %s",
			 path);
		ret = RS_RET_COULD_NOT_BIND;
		goto failed;
	}
	memcpy(addr.sun_path, path, path_len);

	ret = SetNonBlocking(server->sock, MODULE_NAME ": error on getting sock flags on server socket",
			     MODULE_NAME ": error on setting fcntl(O_NONBLOCK) on server socket");
	if (ret != RS_RET_OK)
		goto failed;

	if (bind(server->sock, (struct sockaddr *)&addr, (socklen_t)(sizeof(addr.sun_family) + path_len)) != 0) {
		LogError(errno, RS_RET_COULD_NOT_BIND, MODULE_NAME ": error on binding server socket %s", path);
		ret = RS_RET_COULD_NOT_BIND;
		goto failed;
	}
	if (listen(server->sock, 5) != 0) {
		LogError(errno, RS_RET_IO_ERROR, MODULE_NAME ": error on starting listening unix socket");
		ret = RS_RET_IO_ERROR;
		goto failed;
	}
	if (chmod(path, 0644) != 0) {
		LogError(errno, RS_RET_IO_ERROR, MODULE_NAME ": error on chmod of unix socket");
		ret = RS_RET_IO_ERROR;
		goto failed;
	}

	ret = AddEpollEntry(EPOLL_ENTRY_SERVER, server, server->sock, &server->epoll_entry);
	if (ret != RS_RET_OK)
		goto failed;
	return RS_RET_OK;

failed:
	if (g_epoll_fd >= 0)
		close(g_epoll_fd);
	g_epoll_fd = -1;
	DestroyServer(server);
	g_server = NULL;
	return ret;
}

/* ---- entry points ---- */

static rsRetVal modGetID(void **pID)
{
	*pID = (void *)modExit;
	return RS_RET_OK;
}

static rsRetVal modGetType(eModType_t *modType)
{
	*modType = eMOD_IN;
	return RS_RET_OK;
}

static rsRetVal modGetKeepType(eModKeepType_t *modKeepType)
{
	*modKeepType = eMOD_NOKEEP;
	return RS_RET_OK;
}

static rsRetVal modGetCnfName(uchar **cnfName)
{
	*cnfName = (uchar *)MODULE_NAME;
	return RS_RET_OK;
}

static rsRetVal modExit(void)
{
	obj.ReleaseObj(MODULE_SOURCE_NAME, (uchar *)"glbl", NULL, (interface_t *)&glbl);
	obj.ReleaseObj(MODULE_SOURCE_NAME, (uchar *)"prop", NULL, (interface_t *)&prop);
	obj.ReleaseObj(MODULE_SOURCE_NAME, (uchar *)"datetime", NULL, (interface_t *)&datetime);
	return RS_RET_OK;
}

static rsRetVal runInput(thrdInfo_t *thread)
{
	(void)thread;
	struct epoll_event events[MAX_EVENTS];
	dbgSetThrdName((const uchar *)MODULE_SOURCE_NAME);
	if (glbl.GetGlobalInputTermState())
		return RS_RET_OK;
	while (!glbl.GetGlobalInputTermState()) {
		/* Every pass over a session submits its messages; nothing is left for the wait. */
		CHECK(g_batch.nElem == 0);
		const int count = epoll_wait(g_epoll_fd, events, MAX_EVENTS, WaitTimeout());
		for (int i = 0; i < count && !glbl.GetGlobalInputTermState(); i++) {
			epoll_entry_t *entry = events[i].data.ptr;
			switch (entry->type) {
			case EPOLL_ENTRY_SERVER:
				ServeServer(entry->owner);
				break;
			case EPOLL_ENTRY_SESSION:
				ServeSession(entry->owner);
				break;
			default:
				LogError(0, RS_RET_INTERNAL_ERROR, MODULE_NAME ": error: invalid epoll_entry_type_t %d",
					 (int)entry->type);
				break;
			}
		}
		ResumeAcceptingWhenDue();
	}
	return RS_RET_OK;
}

static rsRetVal willRun(void)
{
	return RS_RET_OK;
}

static rsRetVal afterRun(void)
{
	if (g_epoll_fd >= 0)
		close(g_epoll_fd);
	g_epoll_fd = -1;
	g_accept_paused = 0;
	if (g_server != NULL) {
		close(g_server->sock);
		g_server->sock = -1;
		unlink(g_server->path);
		DestroyServer(g_server);
		g_server = NULL;
	}
	return RS_RET_OK;
}

static rsRetVal beginCnfLoad(modConfData_t **ptr, rsconf_t *pConf)
{
	modConfData_t *conf = calloc(1, sizeof(*conf));
	if (conf == NULL) {
		*ptr = NULL;
		return RS_RET_OUT_OF_MEMORY;
	}
	conf->pConf = pConf;
	loadModConf = conf;
	*ptr = conf;
	return RS_RET_OK;
}

static rsRetVal setModCnf(struct nvlst *lst)
{
	struct cnfparamvals *pvals = nvlstGetParams(lst, &modpblk, NULL);
	if (pvals == NULL) {
		LogError(0, RS_RET_MISSING_CNFPARAMS, MODULE_NAME ": error on processing module config.");
		return RS_RET_MISSING_CNFPARAMS;
	}
	rsRetVal ret = RS_RET_OK;
	for (int i = 0; i < modpblk.nParams; i++) {
		if (!pvals[i].bUsed)
			continue;
		if (strcmp(modpblk.descr[i].name, "path") == 0) {
			char *path = es_str2cstr(pvals[i].val.d.estr, NULL);
			if (path == NULL) {
				ret = RS_RET_OUT_OF_MEMORY;
				break;
			}
			free(loadModConf->path);
			loadModConf->path = path;
		}
	}
	cnfparamvalsDestruct(pvals, &modpblk);
	return ret;
}

static rsRetVal endCnfLoad(modConfData_t *conf)
{
	(void)conf;
	loadModConf = NULL;
	return RS_RET_OK;
}

static rsRetVal checkCnf(modConfData_t *conf)
{
	(void)conf;
	return RS_RET_OK;
}

static rsRetVal activateCnfPrePrivDrop(modConfData_t *conf)
{
	return CreateServer(conf->path);
}

static rsRetVal activateCnf(modConfData_t *conf)
{
	(void)conf;
	return RS_RET_OK;
}

static rsRetVal freeCnf(void *ptr)
{
	modConfData_t *conf = ptr;
	if (conf != NULL)
		free(conf->path);
	free(conf);
	return RS_RET_OK;
}

static rsRetVal newInpInst(struct nvlst *lst)
{
	(void)lst;
	return RS_RET_OK;
}

static rsRetVal isCompatibleWithFeature(syslogFeature feature)
{
	return feature == sFEATURENonCancelInputTermination ? RS_RET_OK : RS_RET_INCOMPATIBLE;
}

static const struct {
	const char *name;
	entry_point_t entry;
} entry_points[] = {
	{"modExit", (entry_point_t)modExit},
	{"modGetID", (entry_point_t)modGetID},
	{"getType", (entry_point_t)modGetType},
	{"getKeepType", (entry_point_t)modGetKeepType},
	{"runInput", (entry_point_t)runInput},
	{"willRun", (entry_point_t)willRun},
	{"afterRun", (entry_point_t)afterRun},
	{"beginCnfLoad", (entry_point_t)beginCnfLoad},
	{"endCnfLoad", (entry_point_t)endCnfLoad},
	{"checkCnf", (entry_point_t)checkCnf},
	{"activateCnf", (entry_point_t)activateCnf},
	{"freeCnf", (entry_point_t)freeCnf},
	{"getModCnfName", (entry_point_t)modGetCnfName},
	{"setModCnf", (entry_point_t)setModCnf},
	{"activateCnfPrePrivDrop", (entry_point_t)activateCnfPrePrivDrop},
	{"newInpInst", (entry_point_t)newInpInst},
	{"isCompatibleWithFeature", (entry_point_t)isCompatibleWithFeature},
};

static rsRetVal queryEtryPt(uchar *name, entry_point_t *pEtryPoint)
{
	if (name == NULL || pEtryPoint == NULL)
		return RS_RET_PARAM_ERROR;
	*pEtryPoint = NULL;
	for (size_t i = 0; i < sizeof(entry_points) / sizeof(entry_points[0]); i++) {
		if (strcmp((const char *)name, entry_points[i].name) == 0) {
			*pEtryPoint = entry_points[i].entry;
			return RS_RET_OK;
		}
	}
	r_dbgprintf(MODULE_SOURCE_NAME, "entry point '%s' not present in module\n", name);
	return RS_RET_MODULE_ENTRY_POINT_NOT_FOUND;
}

__attribute__((visibility("default"))) rsRetVal modInit(int iIFVersRequested, int *ipIFVersProvided,
							  entry_point_t *pQueryEtryPt,
							  host_query_t pHostQueryEtryPt, modInfo_t *pModInfo)
{
	(void)iIFVersRequested;
	(void)pModInfo;
	rsRetVal (*pObjGetObjInterface)(obj_if_t *pIf) = NULL;
	rsRetVal ret;

	CHECK(pHostQueryEtryPt != NULL);
	ret = pHostQueryEtryPt((uchar *)"objGetObjInterface", (entry_point_t *)&pObjGetObjInterface);
	if (ret != RS_RET_OK || pQueryEtryPt == NULL || ipIFVersProvided == NULL || pObjGetObjInterface == NULL) {
		ret = ret == RS_RET_OK ? RS_RET_PARAM_ERROR : ret;
		goto done;
	}
	ret = pObjGetObjInterface(&obj);
	if (ret != RS_RET_OK)
		goto done;

	*ipIFVersProvided = MODULE_INTERFACE_VERSION;
	ret = pHostQueryEtryPt((uchar *)"regCfSysLineHdlr", &omsdRegCFSLineHdlr);
	if (ret != RS_RET_OK)
		goto done;
	ret = obj.UseObj(MODULE_SOURCE_NAME, (uchar *)"glbl", NULL, (interface_t *)&glbl);
	if (ret != RS_RET_OK)
		goto done;
	ret = obj.UseObj(MODULE_SOURCE_NAME, (uchar *)"prop", NULL, (interface_t *)&prop);
	if (ret != RS_RET_OK)
		goto done;
	ret = obj.UseObj(MODULE_SOURCE_NAME, (uchar *)"datetime", NULL, (interface_t *)&datetime);

done:
	if (pQueryEtryPt != NULL)
		*pQueryEtryPt = (entry_point_t)queryEtryPt;
	return ret;
}
