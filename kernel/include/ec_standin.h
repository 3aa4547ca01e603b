/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Shared by the embedded-controller stand-in modules: a call log and an error-injection knob that
 * tests reach through debugfs.
 *
 *   calls       read: one line per call since the last clear; write anything: clear.
 *   error       a positive errno; while it is not 0, calls fail with -error (and are still logged).
 *   error_call  the name of one call (the first word of its log line, e.g. "init"): only that
 *               call fails while error is set; empty (a blank line written): every call fails.
 */
#ifndef EC_STANDIN_H
#define EC_STANDIN_H

#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/seq_file.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#define EC_STANDIN_LOG_SIZE 8192

struct ec_standin_log {
	struct mutex lock;
	size_t len;
	bool truncated;
	u32 error;
	char error_call[32];
	char buf[EC_STANDIN_LOG_SIZE];
};

static inline void ec_standin_log_init(struct ec_standin_log *log)
{
	mutex_init(&log->lock);
	log->len = 0;
	log->truncated = false;
	log->error = 0;
	log->error_call[0] = '\0';
}

/* The call of that format is the one error_call names, or error_call names none. */
static inline bool ec_standin_error_applies(const struct ec_standin_log *log, const char *fmt)
{
	size_t n = strlen(log->error_call);

	return !n || (!strncmp(fmt, log->error_call, n) && (fmt[n] == ' ' || fmt[n] == '\0'));
}

/* Logs one call (a line without its newline) and answers the injected error, 0 when none. */
static inline __printf(2, 3) int ec_standin_call(struct ec_standin_log *log, const char *fmt, ...)
{
	va_list args;
	size_t room;
	int n, error;

	mutex_lock(&log->lock);
	room = sizeof(log->buf) - log->len;
	va_start(args, fmt);
	n = vsnprintf(log->buf + log->len, room, fmt, args);
	va_end(args);
	if (n < 0 || (size_t)n + 1 >= room) {
		log->buf[log->len] = '\0';
		log->truncated = true;
	} else {
		log->len += n;
		log->buf[log->len++] = '\n';
		log->buf[log->len] = '\0';
	}
	error = READ_ONCE(log->error);
	if (!ec_standin_error_applies(log, fmt))
		error = 0;
	mutex_unlock(&log->lock);
	return error ? -(int)error : 0;
}

static inline int ec_standin_calls_show(struct seq_file *s, void *unused)
{
	struct ec_standin_log *log = s->private;

	mutex_lock(&log->lock);
	seq_write(s, log->buf, log->len);
	if (log->truncated)
		seq_puts(s, "(truncated)\n");
	mutex_unlock(&log->lock);
	return 0;
}

static inline int ec_standin_calls_open(struct inode *inode, struct file *file)
{
	return single_open(file, ec_standin_calls_show, inode->i_private);
}

static inline ssize_t ec_standin_calls_write(struct file *file, const char __user *buf, size_t len,
					     loff_t *ppos)
{
	struct ec_standin_log *log = ((struct seq_file *)file->private_data)->private;

	mutex_lock(&log->lock);
	log->len = 0;
	log->buf[0] = '\0';
	log->truncated = false;
	mutex_unlock(&log->lock);
	return len;
}

static const struct file_operations ec_standin_calls_fops = {
	.owner = THIS_MODULE,
	.open = ec_standin_calls_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = single_release,
	.write = ec_standin_calls_write,
};

static inline ssize_t ec_standin_error_call_read(struct file *file, char __user *buf, size_t len,
						  loff_t *ppos)
{
	struct ec_standin_log *log = file->private_data;
	char text[sizeof(log->error_call) + 1];
	int n;

	mutex_lock(&log->lock);
	n = scnprintf(text, sizeof(text), "%s\n", log->error_call);
	mutex_unlock(&log->lock);
	return simple_read_from_buffer(buf, len, ppos, text, n);
}

static inline ssize_t ec_standin_error_call_write(struct file *file, const char __user *buf,
						   size_t len, loff_t *ppos)
{
	struct ec_standin_log *log = file->private_data;
	char text[sizeof(log->error_call)];

	if (len >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buf, len))
		return -EFAULT;
	text[len] = '\0';
	mutex_lock(&log->lock);
	strscpy(log->error_call, strim(text), sizeof(log->error_call));
	mutex_unlock(&log->lock);
	return len;
}

static const struct file_operations ec_standin_error_call_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = ec_standin_error_call_read,
	.write = ec_standin_error_call_write,
};

static inline void ec_standin_debugfs(struct ec_standin_log *log, struct dentry *dir)
{
	debugfs_create_file("calls", 0600, dir, log, &ec_standin_calls_fops);
	debugfs_create_u32("error", 0600, dir, &log->error);
	debugfs_create_file("error_call", 0600, dir, log, &ec_standin_error_call_fops);
}

#endif /* EC_STANDIN_H */
