// A library that the dependent stand-in target imports.
extern "C" __declspec(dllexport) int __stdcall ShimTestDependency()
{
    return 42;
}
