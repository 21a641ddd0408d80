// true of the benchmark's own, linked as the client is: what a fork, an
// exec and an exit cost such a program, nothing sent.
int main(void)
{
	return (0);
}
