/* A C program that knows the client library only from its installed headers,
 * vornclient.pc and the shared library. */
#include <client/vornclient_c.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    vorn_client* c = vorn_open(-1, -1);
    if (!c) return 1;
    vorn_close(c);
    printf("%s %s\n", vorn_version(), vorn_result_name(0));
    return strcmp(vorn_error_name(VORN_E_NO_BLOCK), "UNKNOWN") == 0;
}
