// Lists a hub cache directory with the model hub's own JavaScript library
// (`scanCacheDir` of @huggingface/hub) and prints what it found as JSON:
//   node hub-cache-scan.mjs <node_modules folder holding @huggingface/hub> <hub dir>
import { createRequire } from "node:module";
import path from "node:path";

const [modules, hub] = process.argv.slice(2);
const require = createRequire(path.join(modules, "package.json"));
const { scanCacheDir } = require("@huggingface/hub");

const info = await scanCacheDir(hub);
const report = {
  size: info.size,
  warnings: info.warnings.map((warning) => String(warning.message ?? warning)),
  repos: info.repos
    .map((repo) => ({
      id: repo.id.name,
      type: repo.id.type,
      path: repo.path,
      size: repo.size,
      filesCount: repo.filesCount,
      revisions: repo.revisions.map((revision) => ({
        commitOid: revision.commitOid,
        refs: revision.refs,
        size: revision.size,
        files: revision.files
          .map((file) => ({ path: path.relative(revision.path, file.path), size: file.blob.size }))
          .sort((a, b) => a.path.localeCompare(b.path)),
      })),
    }))
    .sort((a, b) => a.id.localeCompare(b.id)),
};
process.stdout.write(JSON.stringify(report));
