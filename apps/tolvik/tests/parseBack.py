# Reads a result tree printed as toml, yaml or json and writes it back as
# canonical JSON (sorted keys), so that the three renderings can be compared.
import json
import sys
import tomllib

import yaml

fmt, path = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    data = f.read()
if fmt == "toml":
    tree = tomllib.loads(data.decode("utf-8"))
elif fmt == "yaml":
    tree = yaml.safe_load(data.decode("utf-8"))
else:
    tree = json.loads(data.decode("utf-8"))
print(json.dumps(tree, sort_keys=True, ensure_ascii=True))
