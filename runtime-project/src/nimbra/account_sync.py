"""Account service of the offline stand-in runtime.

Not built yet: running it reports that and exits with status 2.
"""

import sys


def main() -> None:
    message = "nimbra.account_sync: the account service is not available in this build"
    print(message, file=sys.stderr)
    sys.exit(2)


if __name__ == "__main__":
    main()
