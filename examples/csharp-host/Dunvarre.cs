// Dunvarre's five C functions and its callback type, for C# through
// P/Invoke: undecorated names, the C calling convention (which P/Invoke must
// be told: its default on 32-bit Windows is stdcall).
using System;
using System.Runtime.InteropServices;

static class Dunvarre
{
    // "Dunvarre" is mapped to the library in the program's .exe.config
    // (Mono's dllmap), e.g. ../lib/libDunvarre.so.1 beside bin/.
    const string library = "Dunvarre";

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void FrameArrivedCallback(IntPtr data, int length, int width, int height, int bits);

    [DllImport(library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int init();

    [DllImport(library, CallingConvention = CallingConvention.Cdecl)]
    public static extern void setFrameArrivedCallback(FrameArrivedCallback callback);

    [DllImport(library, CallingConvention = CallingConvention.Cdecl)]
    public static extern void startCapture();

    [DllImport(library, CallingConvention = CallingConvention.Cdecl)]
    public static extern void stopCapture();

    [DllImport(library, CallingConvention = CallingConvention.Cdecl)]
    public static extern void shutdown();
}
