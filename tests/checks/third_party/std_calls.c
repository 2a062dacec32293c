/*
 * One group of standard calls per standard header, each used without its
 * own include after the single bus header HEADER. The check builds the groups
 * the platform's header makes available (they must build) and, one at a
 * time, those it does not (they must not, or code written here would not
 * build there).
 */
#include HEADER

int use(int argc, char **argv);

#ifdef USE_STDARG
int count_args(int n, ...);

int count_args(int n, ...)
{
	va_list ap;
	int sum = 0;

	va_start(ap, n);
	while (n-- > 0)
		sum += va_arg(ap, int);
	va_end(ap);
	return sum;
}
#endif

int use(int argc, char **argv)
{
	int n = argc;
	(void)argv;
#ifdef USE_STDLIB /* stdlib, stdio, string, errno */
	char *p = (char *)malloc(8);
	n += (int)strlen(argv[0]) + printf("%d", errno);
	free(p);
#endif
#ifdef USE_STDARG
	n += count_args(2, 1, 2);
#endif
#ifdef USE_STDBOOL
	bool yes = true;
	n += yes;
#endif
#ifdef USE_STDINT
	uint32_t u = UINT32_MAX;
	n += (int)u;
#endif
#ifdef USE_UNISTD
	n += (int)getpid() + (int)sysconf(_SC_PAGESIZE);
#endif
#ifdef USE_TYPES /* sys/types, sys/time, endian */
	struct timeval tv;
	pid_t pid = 0;
	gettimeofday(&tv, 0);
	n += (int)pid + (int)htobe32(1) + (int)tv.tv_sec;
#endif
#ifdef USE_STAT /* sys/stat, time, byteswap */
	struct stat st;
	n += stat("/", &st) + (int)time(0) + (int)bswap_32(1);
#endif
#ifdef USE_SIGNAL
	n += (int)(signal(SIGINT, SIG_DFL) == SIG_ERR);
#endif
#ifdef USE_STDDEF
	struct pair { char a; int b; };
	n += (int)offsetof(struct pair, b);
#endif
	return n;
}
