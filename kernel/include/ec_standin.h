/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Shared by the embedded-controller stand-in modules: a call log and an error-injection knob that
 * tests reach through debugfs.
 *
 *   calls  read: one line per call since the last clear; write anything: clear.
 *   error  a positive errno; while it is not 0, every call fails with -error (and is still logged).
 */
#ifndef EC_STANDIN_H
#define EC_STANDIN_H

#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/seq_file.h>

#define EC_STANDIN_LOG_SIZE 8192

struct ec_standin_log {
	struct mutex lock;
	size_t len;
	bool truncated;
	u32 error;
	char buf[EC_STANDIN_LOG_SIZE];
};

static inline void ec_standin_log_init(struct ec_standin_log *log)
{
	mutex_init(&log->lock);
	log->len = 0;
	log->truncated = false;
	log->error = 0;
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

static inline void ec_standin_debugfs(struct ec_standin_log *log, struct dentry *dir)
{
	debugfs_create_file("calls", 0600, dir, log, &ec_standin_calls_fops);
	debugfs_create_u32("error", 0600, dir, &log->error);
}

#endif /* EC_STANDIN_H */
