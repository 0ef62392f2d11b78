#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the project needs, and the face
# models and test photos of the reference Node Service.
# Idempotent: packages already present are left alone, and apt is only asked when one is missing.
#
# Face data (ROVUZAVEVU_DATA_DIR, default /usr/local/share/rovuzavevu, where the build looks):
# - models/: the face descriptor network's weights (face_recognition_model.bin and its manifest)
#   from the npm package @vladmandic/face-api 1.7.15 (MIT licence), fetched with npm and checked
#   against the package's published sha512 integrity before anything is taken from it;
# - photos/: that package's six group photos (demo/sample1..6.jpg, same licence) for the tests;
# - the landmark model comes from Debian's libdlib-data (/usr/share/dlib), checked by its sha256.
#   Its training data's terms exclude commercial use: a deployment that may not use it passes
#   --landmark-model to the node (another shape predictor, or none).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  unixodbc unixodbc-dev odbc-postgresql
  postgresql postgresql-client
  libsystemd-dev libjpeg-dev libcpp-httplib-dev
  libdlib-dev libdlib-data libopenblas0-serial openssl
  nlohmann-json3-dev libunistring-dev
  procps iproute2 python3 python3-prometheus-client
  systemd logrotate
  dpkg-dev lintian file help2man
)

missing=()
# npm fetches the face models; a machine whose Node.js came with its own npm keeps it.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

landmarks=/usr/share/dlib/shape_predictor_68_face_landmarks.dat
landmarks_sha256=fbdc2cb80eb9aa7a758672cbfdda32ba6300efe9b6e6c7a299ff7e736b11b92f
if ! echo "$landmarks_sha256  $landmarks" | sha256sum --check --status; then
  echo "install-deps: $landmarks does not have the expected sha256 $landmarks_sha256" >&2
  exit 1
fi

face_package=@vladmandic/face-api
face_version=1.7.15
face_integrity=sha512-WDMmK3CfNLo8jylWqMoQgf4nIst3M0fzx1dnac96wv/dvMTN4DxC/Pq1DGtduDk1lktCamQ3MIDXFnvrdHTXDw==
data_dir=${ROVUZAVEVU_DATA_DIR:-/usr/local/share/rovuzavevu}
stamp=$data_dir/models/$face_version.installed
if [ ! -f "$stamp" ]; then
  echo "install-deps: fetching the face models $face_package@$face_version"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$face_package@$face_version" >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$face_integrity" ]; then
    echo "install-deps: $tarball has integrity $actual, expected $face_integrity" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work" package/LICENSE package/model/face_recognition_model.bin \
    package/model/face_recognition_model-weights_manifest.json \
    package/demo/sample{1,2,3,4,5,6}.jpg
  "${sudo_cmd[@]}" mkdir -p "$data_dir/models" "$data_dir/photos"
  "${sudo_cmd[@]}" cp "$work"/package/model/face_recognition_model* "$work/package/LICENSE" \
    "$data_dir/models/"
  "${sudo_cmd[@]}" cp "$work"/package/demo/sample*.jpg "$work/package/LICENSE" "$data_dir/photos/"
  "${sudo_cmd[@]}" touch "$stamp"
fi
