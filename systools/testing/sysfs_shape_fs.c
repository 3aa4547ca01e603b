/* Serves a directory read-only through FUSE in the shape of sysfs: every regular file reports the
 * size of a page (4096 bytes) whatever it holds, as a kernel attribute does, and a read returns
 * only the bytes the file holds (a short read, then end of file). Tests mount it over /sys paths
 * so that a reader that trusts the reported size is seen. With a size given, every file reports
 * that size instead (0 for the shape of debugfs, whose files report nothing).
 *
 *   sysfs_shape_fs <source directory> <mount point> [<reported size>]
 *
 * Runs in the foreground until the mount point is unmounted. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char source[PATH_MAX];
static off_t reported_size = 4096;

static int full_path(const char *path, char *out) {
	return snprintf(out, PATH_MAX, "%s%s", source, path) < PATH_MAX ? 0 : -ENAMETOOLONG;
}

static int shape_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
	(void)fi;
	char real[PATH_MAX];
	if (full_path(path, real) != 0 || lstat(real, st) != 0)
		return -errno;
	if (S_ISREG(st->st_mode))
		st->st_size = reported_size;
	return 0;
}

static int shape_readlink(const char *path, char *buffer, size_t size) {
	char real[PATH_MAX];
	if (full_path(path, real) != 0)
		return -ENAMETOOLONG;
	ssize_t n = readlink(real, buffer, size - 1);
	if (n < 0)
		return -errno;
	buffer[n] = '\0';
	return 0;
}

static int shape_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
			 struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
	(void)offset, (void)fi, (void)flags;
	char real[PATH_MAX];
	if (full_path(path, real) != 0)
		return -ENAMETOOLONG;
	DIR *dir = opendir(real);
	if (!dir)
		return -errno;
	struct dirent *entry;
	while ((entry = readdir(dir)) != NULL)
		fill(buffer, entry->d_name, NULL, 0, 0);
	closedir(dir);
	return 0;
}

static int shape_open(const char *path, struct fuse_file_info *fi) {
	if ((fi->flags & O_ACCMODE) != O_RDONLY)
		return -EACCES;
	char real[PATH_MAX];
	if (full_path(path, real) != 0)
		return -ENAMETOOLONG;
	int fd = open(real, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	fi->fh = (uint64_t)fd;
	fi->direct_io = 1; /* reads reach this server, so a short read stays short */
	return 0;
}

static int shape_read(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
	(void)path;
	ssize_t n = pread((int)fi->fh, buffer, size, offset);
	return n < 0 ? -errno : (int)n;
}

static int shape_release(const char *path, struct fuse_file_info *fi) {
	(void)path;
	close((int)fi->fh);
	return 0;
}

static const struct fuse_operations operations = {
    .getattr = shape_getattr,
    .readlink = shape_readlink,
    .readdir = shape_readdir,
    .open = shape_open,
    .read = shape_read,
    .release = shape_release,
};

int main(int argc, char *argv[]) {
	if ((argc != 3 && argc != 4) || !realpath(argv[1], source)) {
		fprintf(stderr, "usage: %s <source directory> <mount point> [<reported size>]\n", argv[0]);
		return 2;
	}
	if (argc == 4)
		reported_size = atoll(argv[3]);
	char *fuse_argv[] = {argv[0], "-f", "-o", "ro,allow_other,default_permissions", argv[2], NULL};
	return fuse_main(5, fuse_argv, &operations, NULL);
}
