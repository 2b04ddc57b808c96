/* A sanitized board program with one heap overflow: shows that a report made on the board
 * reaches its file there and fails the scenario. */
#include <stdlib.h>

int main(int argc, char **argv)
{
    (void)argv;
    char *bytes = malloc(4);
    volatile int past_the_end = argc + 3;
    bytes[past_the_end] = 1;
    free(bytes);
    return 0;
}
