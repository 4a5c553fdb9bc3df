// esbuild bundles require() calls and runs the module on the first call.
declare function require(id: string): unknown;
