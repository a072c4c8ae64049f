// The probe's wait without the runtime: the same select(2) and the same
// line, for the benchmark to compare the probe against.

#include <sys/select.h>

#include <cstdio>

int
main()
{
	struct timeval timeout = {2, 0};
	int ret = select(1, nullptr, nullptr, nullptr, &timeout);

	std::printf("select returned %d\n", ret);
	return 0;
}
