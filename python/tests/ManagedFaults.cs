// Managed code that faults as the runtime expects to handle it: a null
// reference (SIGSEGV in JIT-compiled code) and an integer division by zero
// (SIGFPE), each turned by the runtime into a managed exception. The Python
// package's faulthandler test (test_managed.py) calls them through Mono.
public static class ManagedFaults
{
    public static int Length(string text)
    {
        return text.Length;
    }

    public static int Divide(int dividend, int divisor)
    {
        return dividend / divisor;
    }
}
