"""Shows toolstow's command line. Run through ./demo."""

import subprocess
import sys


def main():
    binary = sys.argv[1]
    print('$ toolstow --help')
    subprocess.run([binary, '--help'], check=True)


if __name__ == '__main__':
    main()
