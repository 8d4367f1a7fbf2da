// An assembly Oskelin of another version (2.0.0.0), with the service's class
// and operations: the library's bridge must refuse it.
using System;
using System.Reflection;

[assembly: AssemblyVersion("2.0.0.0")]

namespace vantel
{
    public sealed class Oskelin
    {
        static readonly Oskelin theObject = new Oskelin();

        public static Oskelin instance()
        {
            return theObject;
        }

        public void setProcessFrameCallback(IntPtr address)
        {
        }

        public void startCapture()
        {
        }

        public void stopCapture()
        {
        }

        public void shutdown()
        {
        }
    }
}
