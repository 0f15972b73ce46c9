// Does nothing. Installed setuid root and linked exactly like the privileged
// tool, it is the floor of starting that tool: exec, the setuid switch, the
// loader and the same libraries, and no work.
int main() { return 0; }
