/*
 * clockwait: wait two seconds in select(2) with NSPR's clock interrupts
 * enabled, and print what select returned.
 */

#include <sys/select.h>

#include <cstdio>

#include <prerror.h>
#include <prinit.h>

int
main()
{
	PR_SetError(0, 0);
	PR_EnableClockInterrupts();

	/*
	 * No descriptor is watched, so the wait can only time out or be cut
	 * short; a count of 1 with null sets still leaves standard input alone.
	 */
	struct timeval timeout = {2, 0};
	int ret = select(1, nullptr, nullptr, nullptr, &timeout);

	std::printf("select returned %d\n", ret);
	return 0;
}
