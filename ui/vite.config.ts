import { defineConfig } from "vite";

// The built files are embedded in the host binary; the source map is kept for the web view's
// developer tools.
export default defineConfig({
  server: { host: "127.0.0.1", port: 5174, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
    modulePreload: { polyfill: false },
  },
});
